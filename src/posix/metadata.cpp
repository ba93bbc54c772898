// What a new ticket takes over from the old one besides its bytes: owner,
// group, permission bits and extended attributes, the access control list
// among them.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform.h"
#include "posix.h"
#include "reasons.h"

namespace brimtal {

using posix::descriptor;
using posix::fail;

namespace {

// The attribute that holds a file's access control list.
constexpr const char* k_acl_attribute = "system.posix_acl_access";

// The names of the file's extended attributes, each ended by a NUL.
bool list_attributes(int fd, std::string* names, std::string* err) {
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) size = 0;  // none on this file system
    if (size < 0) return fail(err);
    names->assign(static_cast<std::size_t>(size), '\0');
    if (size == 0) return true;
    size = ::flistxattr(fd, names->data(), names->size());
    if (size >= 0) {
      names->resize(static_cast<std::size_t>(size));
      return true;
    }
    if (errno != ERANGE) return fail(err);  // ERANGE: one was added meanwhile
  }
}

// One attribute's value; false with ENODATA when it has gone meanwhile.
bool get_attribute(int fd, const char* name, std::string* value) {
  for (;;) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value->assign(static_cast<std::size_t>(size), '\0');
    size = ::fgetxattr(fd, name, value->data(), value->size());
    if (size >= 0) {
      value->resize(static_cast<std::size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// Gives `to` the extended attributes of `from`. An attribute the caller may
// not read or set (another user's security attributes, say) is skipped, as
// `sed -i` skips it; the access control list is not: without it the new
// file could be open to more users than the ticket was.
bool copy_attributes(int from, int to, std::string* err) {
  std::string names;
  if (!list_attributes(from, &names, err)) return false;
  bool has_acl = false;
  std::string value;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    bool is_acl = std::strcmp(name, k_acl_attribute) == 0;
    has_acl = has_acl || is_acl;
    bool copied = get_attribute(from, name, &value) &&
                  ::fsetxattr(to, name, value.data(), value.size(), 0) == 0;
    if (copied) continue;
    if (is_acl) {
      *err = std::string(reason::k_no_acl) + std::strerror(errno);
      return false;
    }
    if (errno != EPERM && errno != EACCES && errno != ENOTSUP && errno != ENODATA) {
      *err = std::string(reason::k_no_attribute) + name + ": " + std::strerror(errno);
      return false;
    }
  }
  // A file created in a directory with a default access control list gets
  // one of its own; the ticket had none, so neither may its replacement.
  if (!has_acl && ::fremovexattr(to, k_acl_attribute) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    *err = std::string(reason::k_inherited_acl) + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool copy_metadata(const File& from, const File& to, std::string* err) {
  struct stat st;
  if (::fstat(descriptor(from), &st) != 0) return fail(err);
  // Owner first: changing it may clear the set-user-ID and set-group-ID bits
  // and file capabilities, which the attributes and the mode then restore.
  // Only a privileged process may give a file away, and only a member of a
  // group may give it to that group: when the new ticket cannot have the
  // ticket's owner and group, it must not take its place, or it would be
  // open to the caller's group and closed to the ticket's.
  if (::fchown(descriptor(to), st.st_uid, st.st_gid) != 0) {
    int why = errno;
    struct stat now;
    if (why != EPERM || ::fstat(descriptor(to), &now) != 0 || now.st_uid != st.st_uid ||
        now.st_gid != st.st_gid) {
      *err = std::string(reason::k_no_owner_and_group) + std::strerror(why);
      return false;
    }
  }
  if (!copy_attributes(descriptor(from), descriptor(to), err)) return false;
  // With an access control list, the group bits are its mask, which the
  // list just copied already holds.
  if (::fchmod(descriptor(to), st.st_mode & 07777) != 0) return fail(err);
  return true;
}

}  // namespace brimtal
