// The walk of a ticket's path on POSIX systems, and the rules by which it
// follows a link: one name at a time from the current directory or the
// root, so that the kernel follows no link by itself, and each link met is
// judged by who could have put it there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "platform.h"
#include "posix.h"
#include "reasons.h"

namespace brimtal {

using posix::AccessRules;
using posix::could;
using posix::descriptor;
using posix::fail;
using posix::failed;
using posix::id_of;
using posix::k_read;
using posix::k_search;
using posix::k_write;
using posix::makers_could;
using posix::open_name;
using posix::read_access_rules;

namespace {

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
// access rules of the directories entered after the first of them and of
// the directories of links with another hard link, and the file a link the
// system makes led to.
struct Walk {
  std::vector<Steering> steering;
  std::vector<AccessRules> entered;
  std::vector<AccessRules> linked_from;
  bool expect_file = false;
  FileId expected;
};

// The access rules of what the handle `fd` leads to.
bool rules_of(int fd, AccessRules* rules, std::string* err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(err);
  return read_access_rules(fd, st, rules, err);
}

// Whether the handle lies on the proc file system, whose links the system
// makes: /proc/PID/root, /proc/PID/cwd and /proc/PID/fd/N name their file
// as that process sees it, perhaps in another mount namespace.
bool on_procfs(int fd) {
  constexpr long k_proc_magic = 0x9fa0;  // PROC_SUPER_MAGIC
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == k_proc_magic;
}

// The place `path` finally leads to, found one name at a time from the
// directory `from` (a handle), or the current directory where it is none,
// or the root, so that the kernel follows no link: each link met, anywhere
// on the way, is read through its own handle and its target walked the
// same way, but for a link the system makes, which the kernel follows.
// What the rules judge is kept in `walk`.
bool find_place(const char* path, const File* from, Place* place, struct stat* found, Walk* walk,
                std::string* err) {
  if (*path == '\0') {
    errno = ENOENT;
    return fail(err);
  }
  std::string rest = path;
  int fd = rest[0] == '/'    ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
           : from != nullptr ? ::openat(descriptor(*from), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                             : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(err);
  File directory(fd);
  // Enters `next`; after a link of another user's, remembers who may
  // search it.
  auto enter = [&](File next) {
    if (!walk->steering.empty()) {
      AccessRules rules;
      if (!rules_of(descriptor(next), &rules, err)) return false;
      walk->entered.push_back(std::move(rules));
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
      AccessRules in;
      if (!rules_of(descriptor(directory), &in, err)) return false;
      walk->linked_from.push_back(std::move(in));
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

// The rules that keep other users from steering a run to a file they
// could not `want` (write, for a ticket; read, for an archive) themselves:
// every link on the way that is not the caller's belongs to someone who
// could have made the same change through the same path (search every
// directory the walk entered after it, and do `want` to the file reached),
// and every name with another hard link, the file's own or a symbolic
// link's on the way, lies in a directory where everyone who could have
// made it could do `want` to the file. Switched where the name no longer
// leads to what the walk found.
Status may_be_steered(const Place& place, const struct stat& found, Walk walk, unsigned want,
                      std::string* err) {
  const bool hard_linked = S_ISREG(found.st_mode) && found.st_nlink > 1;
  if (walk.steering.empty() && walk.linked_from.empty() && !hard_linked) return Status::done;
  // Who may write what the name leads to, through a handle of its own that
  // must be the very thing the walk found.
  int fd = open_name(descriptor(place.directory), place.name.c_str());
  if (fd < 0) return failed(err);
  File named(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(err);
  if (id_of(st) != id_of(found)) return Status::switched;
  AccessRules file;
  if (!read_access_rules(fd, st, &file, err)) return Status::failed;
  for (const Steering& link : walk.steering) {
    bool reached = could(link.owner, file, want);
    for (std::size_t i = link.entered_from; reached && i < walk.entered.size(); ++i) {
      reached = could(link.owner, walk.entered[i], k_search);
    }
    if (!reached) {
      *err = want == k_write ? reason::k_foreign_link : reason::k_foreign_link_unreadable;
      return Status::failed;
    }
  }
  if (hard_linked) {
    AccessRules directory;
    if (!rules_of(descriptor(place.directory), &directory, err)) return Status::failed;
    walk.linked_from.push_back(std::move(directory));
  }
  for (const AccessRules& directory : walk.linked_from) {
    if (!makers_could(directory, file, want)) {
      *err = want == k_write ? reason::k_foreign_hard_link : reason::k_foreign_hard_link_unreadable;
      return Status::failed;
    }
  }
  return Status::done;
}

// Opens, for reading only, the regular file a walk found at `place`, once
// the rules for `want` allow it (may_be_steered), and proves that it is the
// file looked at. Busy where another program holds a lease on it that it
// has been asked to give up.
Status open_found(const Place& place, const struct stat& found, Walk walk, unsigned want,
                  File* file, FileState* state, std::string* err) {
  if (Status steered = may_be_steered(place, found, std::move(walk), want, err);
      steered != Status::done) {
    return steered;
  }
  if (!S_ISREG(found.st_mode)) {
    *err = S_ISDIR(found.st_mode) ? "Is a directory" : reason::k_not_regular;
    return Status::failed;
  }
  // O_NONBLOCK and O_NOCTTY: should the name be switched to a FIFO or a
  // terminal in between, the open neither waits nor takes it over.
  // O_NONBLOCK also keeps a write lease another program holds from being
  // waited for here: it is asked to be given up, and the open fails with
  // EWOULDBLOCK meanwhile.
  int fd = ::openat(descriptor(place.directory), place.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const Status why = errno == EWOULDBLOCK ? Status::busy : Status::failed;
    fail(err);
    return why;
  }
  File opened(fd);
  if (!file_state(opened, state, err)) return Status::failed;
  if (state->id != id_of(found)) return Status::switched;
  *file = std::move(opened);
  return Status::done;
}

}  // namespace

Status open_ticket(const char* path, Place* place, File* file, FileState* state, std::string* err) {
  struct stat st;
  Walk walk;
  if (!find_place(path, nullptr, place, &st, &walk, err)) {
    // Where the name of the file that a link of the system's led to leads
    // nowhere (the file lies in another mount namespace, or outside this
    // process's root), it does not lead to that file.
    if (walk.expect_file) *err = reason::k_system_link;
    return Status::failed;
  }
  place->steering.clear();
  for (const Steering& link : walk.steering) place->steering.push_back(link.owner);
  return open_found(*place, st, std::move(walk), k_write, file, state, err);
}

Status open_beside(const Place& ticket, const std::string& name, File* file, FileState* state,
                   std::string* err) {
  Place place;
  struct stat st;
  // Those whose links led to the ticket chose its directory: they must be
  // able to read the file as well, and reach it where a link there leads
  // elsewhere.
  Walk walk;
  for (std::uint32_t owner : ticket.steering) walk.steering.push_back({owner, 0});
  if (!find_place(name.c_str(), &ticket.directory, &place, &st, &walk, err)) {
    return errno == ENOENT ? Status::missing : Status::failed;
  }
  return open_found(place, st, std::move(walk), k_read, file, state, err);
}

bool for_each_name(const Place& place, const std::function<void(std::string_view)>& visit,
                   std::string* err) {
  int fd = ::openat(descriptor(place.directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(err);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return fail(err);
  }
  errno = 0;
  while (const struct dirent* entry = ::readdir(listing)) {
    visit(entry->d_name);
  }
  const bool listed = errno == 0;
  const int why = errno;
  ::closedir(listing);
  errno = why;
  return listed || fail(err);
}

bool steering_may_replace(const Place& place, std::string* err) {
  if (place.steering.empty()) return true;
  AccessRules directory;
  if (!rules_of(descriptor(place.directory), &directory, err)) return false;
  for (std::uint32_t owner : place.steering) {
    if (!could(owner, directory, k_write)) {
      *err = reason::k_foreign_link_directory;
      return false;
    }
  }
  return true;
}

}  // namespace brimtal
