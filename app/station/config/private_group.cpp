#include "app/station/config/private_group.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <mutex>

namespace station {
namespace {

// An entry can be long (a group listing many users); the lookups ask for a
// bigger buffer, and past this size we stop and refuse.
constexpr std::size_t kMaxEntryBytes = std::size_t{4} << 20;

// Runs one reentrant lookup (getpwuid_r, getgrgid_r, getpwent_r), growing the
// buffer while the entry does not fit. Returns the lookup's status; `found`
// points at the entry or is null.
template <class Entry, class Lookup>
int look_up(std::vector<char>& buffer, Entry& entry, Entry*& found, Lookup lookup) {
  for (;;) {
    found = nullptr;
    const int status = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (status != ERANGE || buffer.size() >= kMaxEntryBytes) return status;
    buffer.resize(buffer.size() * 2);
  }
}

UserAccount user_of(const passwd& entry) { return {entry.pw_name, entry.pw_uid, entry.pw_gid}; }

class SystemAccounts final : public AccountDatabase {
 public:
  std::optional<UserAccount> user(uid_t uid) const override {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    const int status = look_up(buffer, entry, found, [uid](passwd* e, char* b, std::size_t n, passwd** r) {
      return ::getpwuid_r(uid, e, b, n, r);
    });
    if (status != 0 || found == nullptr) return std::nullopt;
    return user_of(*found);
  }

  std::optional<GroupAccount> group(gid_t gid) const override {
    std::vector<char> buffer(16 * 1024);
    struct group entry{};
    struct group* found = nullptr;
    const int status =
        look_up(buffer, entry, found, [gid](struct group* e, char* b, std::size_t n, struct group** r) {
          return ::getgrgid_r(gid, e, b, n, r);
        });
    if (status != 0 || found == nullptr) return std::nullopt;
    GroupAccount out{.gid = found->gr_gid, .members = {}};
    for (char** name = found->gr_mem; name != nullptr && *name != nullptr; ++name) out.members.emplace_back(*name);
    return out;
  }

  bool for_each_user(const std::function<bool(const UserAccount&)>& visit) const override {
    // The listing's position is one per process: one listing at a time.
    static std::mutex listing;
    const std::lock_guard lock(listing);
    ::setpwent();
    struct EndListing {
      ~EndListing() { ::endpwent(); }
    } end_listing;
    std::vector<char> buffer(16 * 1024);
    for (;;) {
      passwd entry{};
      passwd* found = nullptr;
      const int status = look_up(buffer, entry, found, [](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwent_r(e, b, n, r);
      });
      if (status == ENOENT || (status == 0 && found == nullptr)) return true;
      if (status != 0) return false;
      if (!visit(user_of(*found))) return true;
    }
  }
};

}  // namespace

const AccountDatabase& system_accounts() {
  static const SystemAccounts accounts;
  return accounts;
}

bool is_private_group_of(gid_t gid, uid_t owner, const AccountDatabase& accounts) {
  const std::optional<UserAccount> owner_account = accounts.user(owner);
  const std::optional<GroupAccount> group = accounts.group(gid);
  if (!owner_account || !group) return false;
  for (const std::string& member : group->members) {
    if (member != owner_account->name) return false;
  }
  // The owner is found by its id even where the listing leaves it out.
  int members = (owner_account->primary_group == gid ? 1 : 0) + static_cast<int>(group->members.size());
  bool shared = false;
  const bool listed = accounts.for_each_user([&](const UserAccount& user) {
    if (user.primary_group == gid) {
      if (user.uid != owner) shared = true;
      ++members;
    }
    return !shared;
  });
  return listed && !shared && members > 0;
}

}  // namespace station
