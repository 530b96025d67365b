#pragma once
// Whether a group-writable file is as safe as an owner-only one: its group is
// the owner's private group. Desktops that give every user such a group run
// with umask 002, so every checkout there is group-writable.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace station {

// A user as the rule needs it.
struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t primary_group = 0;
};

// A group and the user names it lists as members (not the users whose
// primary group it is).
struct GroupAccount {
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The account database the rule asks. The system's answers come through the
// name service switch, so users from a directory service or systemd-homed
// count as well as those of the local files; tests present their own.
class AccountDatabase {
 public:
  virtual ~AccountDatabase() = default;
  // Nothing for an id the database does not know or could not be asked for.
  virtual std::optional<UserAccount> user(uid_t uid) const = 0;
  virtual std::optional<GroupAccount> group(gid_t gid) const = 0;
  // Calls `visit` for every user the database lists, until it returns false.
  // False when the listing broke off. A directory service may list only
  // part of its users (or none); the lookups above still find them.
  virtual bool for_each_user(const std::function<bool(const UserAccount&)>& visit) const = 0;
};

// The system's database.
const AccountDatabase& system_accounts();

// True when `gid` names a group whose only member is `owner`, counting both
// the names the group lists and the users whose primary group it is, and
// that has at least one member: the rule Debian's OpenSSH applies to
// group-writable key files. A group or owner the database does not know, or
// a database that cannot be asked, gives false.
bool is_private_group_of(gid_t gid, uid_t owner, const AccountDatabase& accounts);

}  // namespace station
