// Who may do what to a file or a directory: its mode and its access control
// list read, and judged as the kernel judges them.
#include "access.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "posix.h"
#include "reasons.h"

namespace brimtal::posix {
namespace {

// The tags of an access control list's entries.
constexpr unsigned k_user_obj = 0x01;
constexpr unsigned k_user = 0x02;
constexpr unsigned k_group_obj = 0x04;
constexpr unsigned k_group = 0x08;
constexpr unsigned k_mask = 0x10;
constexpr unsigned k_other = 0x20;
constexpr std::uint32_t k_acl_version = 2;

// Access rules that a file system keeps besides its mode and POSIX access
// control list, which the tool does not judge: they may deny what the mode
// allows, or allow what it denies.
constexpr const char* k_unjudged[] = {"system.nfs4_acl", "system.richacl", "system.cifs_acl"};

// A little-endian number of `size` bytes, as the kernel stores a list.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}

bool grants(unsigned given, unsigned want) { return (given & want) == want; }

bool contains(const std::vector<gid_t>& groups, gid_t group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Whether every named user could do `want`: any of them may be the one
// judged.
bool named_users_could(const AccessRules& rules, unsigned want) {
  return std::all_of(rules.users.begin(), rules.users.end(),
                     [&](const auto& user) { return grants(user.second & rules.mask, want); });
}

// Whether every user could do `want`.
bool anyone_could(const AccessRules& rules, unsigned want) {
  return named_users_could(rules, want) && grants(rules.other, want) &&
         std::all_of(rules.groups.begin(), rules.groups.end(),
                     [&](const auto& group) { return grants(group.second & rules.mask, want); });
}

// Whether every member of `group` could do `want`: by the group's own entry
// where it has one (a member may be in no other group that has one); else a
// member may be in any of the groups that have one, or in none, and each
// must allow it.
bool members_could(gid_t group, const AccessRules& rules, unsigned want) {
  if (!named_users_could(rules, want)) return false;
  for (const auto& [gid, given] : rules.groups) {
    if (gid == group) return grants(given & rules.mask, want);
  }
  return anyone_could(rules, want);
}

// The fields of each line of an account file (/etc/passwd, /etc/group),
// split at ':', until `take` returns true.
template <typename Take>
void each_account(const char* file, Take take) {
  std::unique_ptr<FILE, int (*)(FILE*)> opened(std::fopen(file, "re"), std::fclose);
  if (!opened) return;
  char* line = nullptr;
  std::size_t size = 0;
  std::vector<std::string> fields;
  while (::getline(&line, &size, opened.get()) > 0) {
    fields.clear();
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    for (std::size_t at = 0;;) {
      std::size_t colon = text.find(':', at);
      fields.push_back(text.substr(at, colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (take(fields)) break;
  }
  std::free(line);
}

// The value of the attribute `name` of what `path` leads to; false, with
// errno set, where it has none or it cannot be read.
bool attribute(const std::string& path, const char* name, std::string* value) {
  for (;;) {
    ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value->assign(static_cast<std::size_t>(size), '\0');
    size = ::getxattr(path.c_str(), name, value->data(), value->size());
    if (size >= 0) {
      value->resize(static_cast<std::size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
}

}  // namespace

AccessRules rules_of_mode(const struct stat& st) {
  AccessRules rules;
  rules.owner = st.st_uid;
  rules.groups.emplace_back(st.st_gid, (st.st_mode >> 3) & 7);
  rules.other = st.st_mode & 7;
  return rules;
}

bool rules_of_acl(const struct stat& st, std::string_view acl, AccessRules* rules) {
  constexpr std::size_t k_header = 4;
  constexpr std::size_t k_entry = 8;  // tag, permissions, ID
  if (acl.size() < k_header || (acl.size() - k_header) % k_entry != 0 ||
      little_endian(acl, 0, 4) != k_acl_version) {
    return false;
  }
  *rules = AccessRules();
  rules->owner = st.st_uid;
  rules->groups.emplace_back(st.st_gid, 0);
  bool group_obj = false;
  for (std::size_t at = k_header; at < acl.size(); at += k_entry) {
    unsigned tag = little_endian(acl, at, 2);
    unsigned given = little_endian(acl, at + 2, 2) & 7;
    std::uint32_t id = little_endian(acl, at + 4, 4);
    switch (tag) {
      case k_user_obj:
        break;  // the owner's: the owner may change the rules anyway
      case k_user:
        rules->users.emplace_back(static_cast<uid_t>(id), given);
        break;
      case k_group_obj:
        rules->groups.front().second = given;
        group_obj = true;
        break;
      case k_group:
        rules->groups.emplace_back(static_cast<gid_t>(id), given);
        break;
      case k_mask:
        rules->mask = given;
        break;
      case k_other:
        rules->other = given;
        break;
      default:
        return false;
    }
  }
  return group_obj;
}

bool read_access_rules(int fd, const struct stat& st, AccessRules* rules, std::string* err) {
  // The handle may only name what it leads to: its attributes are read
  // through the link the system keeps for it.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string value;
  for (const char* name : k_unjudged) {
    if (attribute(path, name, &value)) {
      *err = reason::k_unjudged_rules;
      return false;
    }
  }
  if (!attribute(path, "system.posix_acl_access", &value)) {
    if (errno != ENODATA && errno != ENOTSUP && errno != ENOSYS) {
      *err = std::string(reason::k_unread_rules) + std::strerror(errno);
      return false;
    }
    *rules = rules_of_mode(st);
    return true;
  }
  if (!rules_of_acl(st, value, rules)) {
    *err = reason::k_unjudged_rules;
    return false;
  }
  return true;
}

std::vector<gid_t> known_groups(uid_t user) {
  const std::string uid = std::to_string(user);
  std::string name;
  std::vector<gid_t> groups;
  auto number = [](const std::string& text) {
    return static_cast<gid_t>(std::strtoul(text.c_str(), nullptr, 10));
  };
  each_account("/etc/passwd", [&](const std::vector<std::string>& fields) {
    if (fields.size() < 4 || fields[2] != uid) return false;
    name = fields[0];
    groups.push_back(number(fields[3]));
    return true;
  });
  if (name.empty()) return groups;
  each_account("/etc/group", [&](const std::vector<std::string>& fields) {
    if (fields.size() >= 4 && ("," + fields[3] + ",").find("," + name + ",") != std::string::npos) {
      groups.push_back(number(fields[2]));
    }
    return false;
  });
  return groups;
}

bool could(uid_t user, const AccessRules& rules, unsigned want, GroupsOf groups_of) {
  if (user == 0 || user == rules.owner) return true;
  for (const auto& [uid, given] : rules.users) {
    if (uid == user) return grants(given & rules.mask, want);
  }
  // The kernel grants what any of the user's groups with an entry grants;
  // the others' entry holds only where none has one.
  const std::vector<gid_t> known = groups_of(user);
  bool in_one = false;
  bool granted = false;
  bool unknown_all_grant = true;
  for (const auto& [gid, given] : rules.groups) {
    const bool grant = grants(given & rules.mask, want);
    if (contains(known, gid)) {
      in_one = true;
      granted = granted || grant;
    } else {
      unknown_all_grant = unknown_all_grant && grant;
    }
  }
  if (in_one) return granted;
  return unknown_all_grant && grants(rules.other, want);
}

bool makers_could(const AccessRules& directory, const AccessRules& file, unsigned want,
                  GroupsOf groups_of) {
  if (!could(directory.owner, file, want, groups_of)) return false;
  for (const auto& [uid, given] : directory.users) {
    if (grants(given & directory.mask, k_write) && !could(uid, file, want, groups_of)) {
      return false;
    }
  }
  for (const auto& [gid, given] : directory.groups) {
    if (grants(given & directory.mask, k_write) && !members_could(gid, file, want)) {
      return false;
    }
  }
  return !grants(directory.other, k_write) || anyone_could(file, want);
}

}  // namespace brimtal::posix
