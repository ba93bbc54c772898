// The walk of a ticket's path on POSIX systems, and the rules by which it
// follows a link: one name at a time from the current directory or the
// root, so that the kernel follows no link by itself, and each link met is
// judged by who could have put it there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Whether the system's account files say that `user` is in `group`: it is
// the user's primary group, or lists the user. Memberships that come from
// elsewhere (a directory service) are not seen: such a user counts as one
// whose groups the tool cannot tell.
bool known_member(uid_t user, gid_t group) {
  const std::string uid = std::to_string(user);
  const std::string gid = std::to_string(group);
  std::string name;
  bool member = false;
  each_account("/etc/passwd", [&](const std::vector<std::string>& fields) {
    if (fields.size() < 4 || fields[2] != uid) return false;
    name = fields[0];
    member = fields[3] == gid;
    return true;
  });
  if (member || name.empty()) return member;
  each_account("/etc/group", [&](const std::vector<std::string>& fields) {
    if (fields.size() < 4 || fields[2] != gid) return false;
    std::string list = "," + fields[3] + ",";
    member = list.find("," + name + ",") != std::string::npos;
    return true;
  });
  return member;
}

// Whether `user` could have the access that `other` (S_IWOTH to write,
// S_IXOTH to search a directory) stands for on what `st` describes, as the
// system would judge it as far as the tool can tell: root can, and so can
// the owner, who may change the mode; a member of its group by the group
// bits; anyone else by the other bits. Where the tool cannot tell that the
// user is in its group, the user may be, so both must allow it.
bool could(uid_t user, const struct stat& st, mode_t other) {
  if (user == 0 || user == st.st_uid) return true;
  const bool by_group = (st.st_mode & (other << 3)) != 0;
  if (known_member(user, st.st_gid)) return by_group;
  return by_group && (st.st_mode & other) != 0;
}

bool could_write(uid_t user, const struct stat& st) { return could(user, st, S_IWOTH); }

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

// A link on the way that is not the caller's: its owner, and the first of
// the directories the walk entered after it.
struct Steering {
  uid_t owner;
  std::size_t entered_from;
};

// What the walk met that the rules judge: the links of other users, the
// directories entered after the first of them, the directories of links
// with another hard link, and the file a link the system makes led to.
struct Walk {
  std::vector<Steering> steering;
  std::vector<struct stat> entered;
  std::vector<struct stat> linked_from;
  bool expect_file = false;
  FileId expected;
};

// Whether the handle lies on the proc file system, whose links the system
// makes: /proc/PID/root, /proc/PID/cwd and /proc/PID/fd/N name their file
// as that process sees it, perhaps in another mount namespace.
bool on_procfs(int fd) {
  constexpr long k_proc_magic = 0x9fa0;  // PROC_SUPER_MAGIC
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == k_proc_magic;
}

// The place `path` finally leads to, found one name at a time from the
// current directory or the root, so that the kernel follows no link: each
// link met, anywhere on the way, is read through its own handle and its
// target walked the same way, but for a link the system makes, which the
// kernel follows. What the rules judge is kept in `walk`.
bool find_place(const char* path, Place* place, struct stat* found, Walk* walk, std::string* err) {
  if (*path == '\0') {
    errno = ENOENT;
    return fail(err);
  }
  std::string rest = path;
  int fd = ::open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(err);
  File directory(fd);
  // Enters `next`; after a link of another user's, remembers what it is.
  auto enter = [&](File next) {
    if (!walk->steering.empty()) {
      struct stat st;
      if (::fstat(descriptor(next), &st) != 0) return fail(err);
      walk->entered.push_back(st);
    }
    directory = std::move(next);
    return true;
  };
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
        if (!enter(std::move(opened))) return false;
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
    if (st.st_uid != ::geteuid()) walk->steering.push_back({st.st_uid, walk->entered.size()});
    if (st.st_nlink > 1) {
      struct stat in;
      if (::fstat(descriptor(directory), &in) != 0) return fail(err);
      walk->linked_from.push_back(in);
    }
    if (on_procfs(fd)) {
      // Never followed by its text: the kernel follows it, and a directory
      // it leads to is walked on from its own handle.
      int to = ::openat(descriptor(directory), name.c_str(), O_PATH | O_CLOEXEC);
      if (to < 0) return fail(err);
      File followed(to);
      struct stat there;
      if (::fstat(to, &there) != 0) return fail(err);
      if (S_ISDIR(there.st_mode)) {
        if (!enter(std::move(followed))) return false;
        if (final_name) rest = ".";
        continue;
      }
      if (!final_name) {
        errno = ENOTDIR;
        return fail(err);
      }
      // A file: its text is walked for the name it has in its directory,
      // which must lead to the very file the kernel found.
      walk->expect_file = true;
      walk->expected = id_of(there);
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
      if (!enter(File(fd))) return false;
    }
  }
  if (walk->expect_file && id_of(*found) != walk->expected) {
    *err = reason::k_system_link;
    return false;
  }
  place->directory = std::move(directory);
  place->name = std::move(name);
  return true;
}

// The rules that keep other users from steering a run to a file they could
// not write themselves: every link on the way that is not the caller's
// belongs to someone who could have made the same change through the same
// path (search every directory the walk entered after it, and write the
// file reached), and every name with another hard link, the file's own or
// a symbolic link's on the way, lies in a directory where everyone who
// could have made it could write the file.
bool may_be_steered(const Place& place, const struct stat& found, Walk walk, std::string* err) {
  for (const Steering& link : walk.steering) {
    bool reached = could_write(link.owner, found);
    for (std::size_t i = link.entered_from; reached && i < walk.entered.size(); ++i) {
      reached = could(link.owner, walk.entered[i], S_IXOTH);
    }
    if (!reached) {
      *err = reason::k_foreign_link;
      return false;
    }
  }
  if (S_ISREG(found.st_mode) && found.st_nlink > 1) {
    struct stat directory;
    if (::fstat(descriptor(place.directory), &directory) != 0) return fail(err);
    walk.linked_from.push_back(directory);
  }
  for (const struct stat& directory : walk.linked_from) {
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
  Walk walk;
  if (!find_place(path, place, &st, &walk, err)) {
    // Where the name of the file that a link of the system's led to leads
    // nowhere (the file lies in another mount namespace, or outside this
    // process's root), it does not lead to that file.
    if (walk.expect_file) *err = reason::k_system_link;
    return false;
  }
  place->steering.clear();
  for (const Steering& link : walk.steering) place->steering.push_back(link.owner);
  if (!may_be_steered(*place, st, std::move(walk), err)) return false;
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

bool steering_may_replace(const Place& place, std::string* err) {
  if (place.steering.empty()) return true;
  struct stat directory;
  if (::fstat(descriptor(place.directory), &directory) != 0) return fail(err);
  for (std::uint32_t owner : place.steering) {
    if (!could_write(owner, directory)) {
      *err = reason::k_foreign_link_directory;
      return false;
    }
  }
  return true;
}

}  // namespace brimtal
