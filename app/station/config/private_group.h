#pragma once
// Whether a group-writable file is as safe as an owner-only one: its group is
// the owner's private group. Desktops that give every user such a group run
// with umask 002, so every checkout there is group-writable.

#include <sys/types.h>

#include <filesystem>

namespace station {

// The account database the check reads. Tests point it at fixture files.
struct AccountFiles {
  std::filesystem::path passwd = "/etc/passwd";
  std::filesystem::path group = "/etc/group";
};

// True when `gid` names a group whose only member is `owner`, counting both
// the names the group lists and the users whose primary group it is, and
// that has at least one member: the rule Debian's OpenSSH applies to
// group-writable key files. A group or owner the files do not name, or a
// file that cannot be read, gives false.
bool is_private_group_of(gid_t gid, uid_t owner, const AccountFiles& accounts);

}  // namespace station
