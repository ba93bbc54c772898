// Who may do what to a file or a directory, as the system judges it: by
// its owner, group and mode, and by its access control list where it has
// one, for the rules by which a run follows a link only where whoever could
// have put it there could have made the same change.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimtal::posix {

// What a user wants to do: read or write a file or a directory, or search
// one.
constexpr unsigned k_read = 4;
constexpr unsigned k_write = 2;
constexpr unsigned k_search = 1;

// A file's or a directory's access rules, in the terms of an access control
// list: a mode alone is a list of its owner, its group and the others. The
// mask limits what the named users and every group are given.
struct AccessRules {
  uid_t owner = 0;
  std::vector<std::pair<uid_t, unsigned>> users;   // named users
  std::vector<std::pair<gid_t, unsigned>> groups;  // the owning group first, then named groups
  unsigned mask = 7;
  unsigned other = 0;
};

// The rules a mode gives.
AccessRules rules_of_mode(const struct stat& st);

// The rules that `acl`, the value of system.posix_acl_access, and the mode
// give together: false when `acl` is no access control list.
bool rules_of_acl(const struct stat& st, std::string_view acl, AccessRules* rules);

// The rules of what the handle `fd` (which may only name it) leads to, and
// `st` describes. Fails, with a reason, when they cannot be read, or when
// it carries rules besides them that the tool does not judge (an NFSv4
// access control list).
bool read_access_rules(int fd, const struct stat& st, AccessRules* rules, std::string* err);

// The groups the system's account files say a user is in: its primary
// group, and those that list it. Memberships that come from elsewhere (a
// directory service) are not seen.
std::vector<gid_t> known_groups(uid_t user);
using GroupsOf = std::vector<gid_t> (*)(uid_t user);

// Whether `user` could do `want` where `rules` hold, as the system would
// judge it as far as the tool can tell: root can, and so can the owner, who
// may change the rules; a named user by its entry; a member of groups with
// entries by the best of them; anyone else by the others' entry. A group
// the tool cannot tell the user is in, the user may be in or not, so both
// must allow it.
bool could(uid_t user, const AccessRules& rules, unsigned want, GroupsOf groups_of = known_groups);

// Whether everyone who could have made a name in `directory` could do
// `want` to the file: the directory's owner, each named user and each group
// that may write the directory, and everyone where the others may (a
// sticky bit keeps no one from making a new name, only from removing
// another's).
bool makers_could(const AccessRules& directory, const AccessRules& file, unsigned want,
                  GroupsOf groups_of = known_groups);

}  // namespace brimtal::posix
