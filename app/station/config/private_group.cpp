#include "app/station/config/private_group.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace station {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Lines of the account files can be long (a group listing many users); the
// readers ask for a bigger buffer, and past this size we stop and refuse.
constexpr std::size_t kMaxEntryBytes = std::size_t{4} << 20;

// Calls `visit` for every entry `read` (fgetpwent_r or fgetgrent_r) yields
// until it returns false. False when the file could not be read to the end.
template <class Entry, class Read, class Visit>
bool for_each_entry(const std::filesystem::path& path, Read read, Visit visit) {
  File file(std::fopen(path.c_str(), "re"));
  if (!file) return false;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int status = read(file.get(), &entry, buffer.data(), buffer.size(), &found);
    if (status == ERANGE && buffer.size() < kMaxEntryBytes) {
      buffer.resize(buffer.size() * 2);  // glibc rewinds to the entry's start
      continue;
    }
    if (status == ENOENT) return true;
    if (status != 0 || found == nullptr) return false;
    if (!visit(*found)) return true;
  }
}

}  // namespace

bool is_private_group_of(gid_t gid, uid_t owner, const AccountFiles& accounts) {
  std::optional<std::string> owner_name;
  int members = 0;
  bool shared = false;
  const bool read_users = for_each_entry<passwd>(accounts.passwd, ::fgetpwent_r, [&](const passwd& user) {
    if (user.pw_uid == owner && !owner_name) owner_name = user.pw_name;
    if (user.pw_gid == gid) {
      if (user.pw_uid != owner) shared = true;
      ++members;
    }
    return !shared;
  });
  if (!read_users || shared || !owner_name) return false;

  bool group_found = false;
  const bool read_groups = for_each_entry<group>(accounts.group, ::fgetgrent_r, [&](const group& entry) {
    if (entry.gr_gid != gid) return true;
    group_found = true;
    for (char** name = entry.gr_mem; name != nullptr && *name != nullptr; ++name) {
      if (*owner_name != *name) shared = true;
      ++members;
    }
    return false;
  });
  return read_groups && group_found && !shared && members > 0;
}

}  // namespace station
