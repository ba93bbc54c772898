// The walk of a ticket's path on POSIX systems, and the rules by which it
// follows a link: one name at a time from the current directory or the
// root, so that the kernel follows no link by itself, and each link met is
// judged by who could have put it there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "posix.h"
#include "reasons.h"

namespace brimtal {

using posix::descriptor;
using posix::fail;
using posix::id_of;
using posix::open_name;

namespace {

// Whether `user` could write the file `st` describes, as far as its owner
// and mode tell: root can, the owner can, and so can anyone when others may
// write it. Whether the user is in the file's group is not known here: that
// counts as "could not".
bool could_write(uid_t user, const struct stat& st) {
  return user == 0 || user == st.st_uid || (st.st_mode & S_IWOTH) != 0;
}

// Whether every user could write the file `st` describes: those in its
// group by the group bits, all others by the other bits.
bool anyone_could_write(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == (S_IWGRP | S_IWOTH);
}

// Whether every member of `group` could write the file: by the group bits
// where it is the file's group; else a member may be in the file's group or
// not, and both must allow it.
bool group_could_write(gid_t group, const struct stat& st) {
  return st.st_gid == group ? (st.st_mode & S_IWGRP) != 0 : anyone_could_write(st);
}

// Whether everyone who could have made a name in `directory` could write
// the file: the directory's owner, its group where the group may write it,
// and everyone where others may (a sticky bit keeps no one from making a
// new name, only from removing another's).
bool makers_could_write(const struct stat& directory, const struct stat& st) {
  return could_write(directory.st_uid, st) &&
         ((directory.st_mode & S_IWGRP) == 0 || group_could_write(directory.st_gid, st)) &&
         ((directory.st_mode & S_IWOTH) == 0 || anyone_could_write(st));
}

// The most links a path is followed through, over the whole of it.
constexpr int k_link_max = 40;

// A link's target, read through the link's own handle: the one the owner
// was taken from, whatever has been put under its name since.
bool read_link(int link, std::string* target, std::string* err) {
  // The size a link reports may be wrong (those under /proc report less
  // than their target): the buffer grows until the target fits.
  std::size_t size = 256;
  for (;;) {
    target->assign(size, '\0');
    ssize_t length = ::readlinkat(link, "", target->data(), target->size());
    if (length < 0) return fail(err);
    if (static_cast<std::size_t>(length) < target->size()) {
      target->resize(static_cast<std::size_t>(length));
      return true;
    }
    if (size >= (std::size_t{1} << 20)) {
      errno = ENAMETOOLONG;
      return fail(err);
    }
    size *= 2;
  }
}

// The place `path` finally leads to, found one name at a time from the
// current directory or the root, so that the kernel follows no link: each
// link met, anywhere on the way, is read through its own handle and its
// target walked the same way. The owners of the links followed that are not
// the caller's are kept in `steering`, and the directories of links with
// another hard link in `linked_from`: whoever could have made such a name
// (not only the link's owner) could have put the path where it leads.
bool find_place(const char* path, Place* place, struct stat* found, std::vector<uid_t>* steering,
                std::vector<struct stat>* linked_from, std::string* err) {
  if (*path == '\0') {
    errno = ENOENT;
    return fail(err);
  }
  std::string rest = path;
  int fd = ::open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(err);
  File directory(fd);
  std::string name;
  std::string target;
  int links = 0;
  for (;;) {
    std::size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) {
      // The path ends at a directory ("/", "a/"): the directory itself.
      name = ".";
      if (::fstat(descriptor(directory), found) != 0) return fail(err);
      break;
    }
    std::size_t end = rest.find('/', start);
    name.assign(rest, start, end == std::string::npos ? std::string::npos : end - start);
    bool last = end == std::string::npos || rest.find_first_not_of('/', end) == std::string::npos;
    rest.erase(0, end == std::string::npos ? rest.size() : end);
    const bool final_name = last && rest.empty();
    // The common cases take one call: a directory on the way is opened as
    // one (which fails for a link), and the final name is only looked at.
    if (!final_name) {
      fd = ::openat(descriptor(directory), name.c_str(),
                    O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        File opened(fd);
        if (last) {
          if (::fstat(fd, found) != 0) return fail(err);
          break;
        }
        directory = std::move(opened);
        continue;
      }
      if (errno != ENOTDIR) return fail(err);
    } else {
      if (::fstatat(descriptor(directory), name.c_str(), found, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(err);
      }
      if (!S_ISLNK(found->st_mode)) break;
    }
    // A link, or what is no directory: looked at through a handle of its own.
    fd = open_name(descriptor(directory), name.c_str());
    if (fd < 0) return fail(err);
    File node(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(err);
    if (!S_ISLNK(st.st_mode)) {
      if (final_name) {
        // The name was switched from a link meanwhile: it is what it is now.
        *found = st;
        break;
      }
      errno = ENOTDIR;
      return fail(err);
    }
    if (++links > k_link_max) {
      errno = ELOOP;
      return fail(err);
    }
    if (st.st_uid != ::geteuid()) steering->push_back(st.st_uid);
    if (st.st_nlink > 1) {
      struct stat in;
      if (::fstat(descriptor(directory), &in) != 0) return fail(err);
      linked_from->push_back(in);
    }
    if (!read_link(fd, &target, err)) return false;
    if (target.empty()) {
      errno = ENOENT;
      return fail(err);
    }
    rest.insert(0, target.append(rest.empty() ? "" : "/"));
    if (target[0] == '/') {
      fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fail(err);
      directory = File(fd);
    }
  }
  place->directory = std::move(directory);
  place->name = std::move(name);
  return true;
}

// The rules that keep other users from steering a run to a file they could
// not write themselves: every link on the way that is not the caller's
// belongs to someone who could write the file reached, and every name with
// another hard link, the file's own or a symbolic link's on the way, lies
// in a directory where everyone who could have made it could write it.
bool may_be_steered(const Place& place, const struct stat& found,
                    const std::vector<uid_t>& steering, std::vector<struct stat> linked_from,
                    std::string* err) {
  for (uid_t owner : steering) {
    if (!could_write(owner, found)) {
      *err = reason::k_foreign_link;
      return false;
    }
  }
  if (S_ISREG(found.st_mode) && found.st_nlink > 1) {
    struct stat directory;
    if (::fstat(descriptor(place.directory), &directory) != 0) return fail(err);
    linked_from.push_back(directory);
  }
  for (const struct stat& directory : linked_from) {
    if (!makers_could_write(directory, found)) {
      *err = reason::k_foreign_hard_link;
      return false;
    }
  }
  return true;
}

}  // namespace

bool open_ticket(const char* path, Place* place, File* file, FileState* state, bool* busy,
                 std::string* err) {
  *busy = false;
  struct stat st;
  std::vector<uid_t> steering;
  std::vector<struct stat> linked_from;
  if (!find_place(path, place, &st, &steering, &linked_from, err) ||
      !may_be_steered(*place, st, steering, std::move(linked_from), err)) {
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? "Is a directory" : reason::k_not_regular;
    return false;
  }
  // O_NONBLOCK and O_NOCTTY: should the name be switched to a FIFO or a
  // terminal in between, the open neither waits nor takes it over.
  // O_NONBLOCK also keeps a write lease another program holds from being
  // waited for here: it is asked to be given up, and the open fails with
  // EWOULDBLOCK meanwhile.
  int fd = ::openat(descriptor(place->directory), place->name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  *busy = fd < 0 && errno == EWOULDBLOCK;
  if (fd < 0) return fail(err);
  File opened(fd);
  if (!file_state(opened, state, err)) return false;
  if (state->id != id_of(st)) {
    *err = reason::k_switched;
    return false;
  }
  *file = std::move(opened);
  return true;
}

}  // namespace brimtal
