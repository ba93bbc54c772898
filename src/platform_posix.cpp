// POSIX implementation of the platform services.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform.h"

namespace brimtal {
namespace {

bool fail(std::string* err) {
  *err = std::strerror(errno);
  return false;
}

// Signals whose default action does not end the process (it ignores them,
// or stops and continues it), those no process can hold back, and those
// that report a fault of the process itself, which must end it at once.
// Every other signal is a stop from outside.
constexpr int k_not_stop_signals[] = {SIGCHLD,  SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG,
                                      SIGWINCH, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS,  SIGFPE,
                                      SIGILL,   SIGTRAP, SIGSYS,  SIGABRT};

bool is_stop_signal(int sig) {
  for (int other : k_not_stop_signals) {
    if (sig == other) return false;
  }
  return true;
}

// The highest signal number there is; the real-time signals included.
#ifdef SIGRTMAX
int last_signal() { return SIGRTMAX; }
#else
int last_signal() { return NSIG - 1; }
#endif

std::uint64_t signal_bit(int sig) { return std::uint64_t{1} << (sig - 1); }

int descriptor(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(static_cast<int>(native_));
    native_ = other.release();
  }
  return *this;
}

File::~File() {
  if (is_open()) ::close(static_cast<int>(native_));
}

bool File::close(std::string* err) {
  if (!is_open()) return true;
  int closing = static_cast<int>(release());
  // On Linux the descriptor is gone even when close() reports an error, so
  // it is never retried.
  if (::close(closing) != 0 && errno != EINTR) return fail(err);
  return true;
}

namespace {

bool write_fd(int fd, std::string_view bytes, std::string* err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileState state_of(const struct stat& st) {
  FileState state;
  state.id = id_of(st);
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.modified_ns = nanoseconds(st.st_mtim);
  state.changed_ns = nanoseconds(st.st_ctim);
  return state;
}

// Directories are held by a handle that only names them: it needs no right
// to read the directory, only to search it.
#ifdef O_PATH
constexpr int k_directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int k_directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Splits "a/b/name" into "a/b" and "name"; a name alone lies in ".".
void split_path(const std::string& path, std::string* directory, std::string* name) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *name = path;
  } else {
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
  // "a/b/" names the directory b itself.
  if (name->empty()) *name = ".";
}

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
      *err = std::string("cannot give the new ticket the access control list: ") +
             std::strerror(errno);
      return false;
    }
    if (errno != EPERM && errno != EACCES && errno != ENOTSUP && errno != ENODATA) {
      *err = std::string("cannot copy the attribute ") + name + ": " + std::strerror(errno);
      return false;
    }
  }
  // A file created in a directory with a default access control list gets
  // one of its own; the ticket had none, so neither may its replacement.
  if (!has_acl && ::fremovexattr(to, k_acl_attribute) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    *err = std::string("cannot remove an inherited access control list: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// A symbolic link is followed only when it belongs to the caller or to the
// owner of the directory it stands in: the kernel's rule for sticky,
// world-writable directories, applied everywhere, so that a link another
// member of a shared inbound's group planted cannot lead a run as root to
// a file outside it.
bool may_follow(int directory, const struct stat& link, std::string* err) {
  struct stat st;
  if (::fstat(directory, &st) != 0) return fail(err);
  if (link.st_uid == ::geteuid() || link.st_uid == st.st_uid) return true;
  *err = "the ticket is a symbolic link owned by another user";
  return false;
}

// The longest link target read: far more than any system allows.
constexpr std::size_t k_link_max = std::size_t{1} << 20;

// The place `path` finally leads to: symbolic links in its last component
// followed, as often as the system would, each one relative to the
// directory it lies in.
bool find_place(const char* path, Place* place, struct stat* found, std::string* err) {
  if (*path == '\0') {
    errno = ENOENT;
    return fail(err);
  }
  std::string directory, name;
  split_path(path, &directory, &name);
  int fd = ::open(directory.c_str(), k_directory_flags);
  if (fd < 0) return fail(err);
  File held(fd);
  std::string target;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::fstatat(descriptor(held), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(err);
    }
    if (!S_ISLNK(st.st_mode)) {
      *found = st;
      break;
    }
    if (links == 40) {
      errno = ELOOP;
      return fail(err);
    }
    if (!may_follow(descriptor(held), st, err)) return false;
    // The size a link reports may be wrong (those under /proc report less
    // than their target): the buffer grows until the target fits.
    std::size_t size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 64;
    for (;;) {
      target.assign(size, '\0');
      ssize_t length = ::readlinkat(descriptor(held), name.c_str(), target.data(), target.size());
      if (length < 0) return fail(err);
      if (static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        break;
      }
      if (size >= k_link_max) {
        errno = ENAMETOOLONG;
        return fail(err);
      }
      size *= 2;
    }
    split_path(target, &directory, &name);
    int next = ::openat(target[0] == '/' ? AT_FDCWD : descriptor(held), directory.c_str(),
                        k_directory_flags);
    if (next < 0) return fail(err);
    held = File(next);
  }
  place->directory = std::move(held);
  place->name = std::move(name);
  return true;
}

}  // namespace

bool open_ticket(const char* path, Place* place, File* file, FileState* state, std::string* err) {
  // A name replaced between the look and the open (by another run's
  // rewrite, say) is looked at again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    struct stat st;
    if (!find_place(path, place, &st, err)) return false;
    if (!S_ISREG(st.st_mode)) {
      *err = S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file";
      return false;
    }
    // O_NONBLOCK and O_NOCTTY: should the name be switched to a FIFO or a
    // terminal in between, the open neither waits nor takes it over.
    int fd = ::openat(descriptor(place->directory), place->name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(err);
    File opened(fd);
    if (!file_state(opened, state, err)) return false;
    if (state->id == id_of(st)) {
      *file = std::move(opened);
      return true;
    }
  }
  *err = "the ticket was moved or replaced during the run";
  return false;
}

bool name_state(const Place& place, FileState* state, std::string* err) {
  struct stat st;
  if (::fstatat(descriptor(place.directory), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(err);
  }
  *state = state_of(st);
  return true;
}

bool file_state(const File& file, FileState* state, std::string* err) {
  struct stat st;
  if (::fstat(descriptor(file), &st) != 0) return fail(err);
  *state = state_of(st);
  return true;
}

bool open_for_writing(const Place& place, File* file, std::string* err) {
  int fd = ::openat(descriptor(place.directory), place.name.c_str(),
                    O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(err);
  *file = File(fd);
  return true;
}

bool try_lock_exclusive(const File& file, bool* locked, std::string* err) {
  for (;;) {
    if (::flock(descriptor(file), LOCK_EX | LOCK_NB) == 0) {
      *locked = true;
      return true;
    }
    if (errno == EWOULDBLOCK) {
      *locked = false;
      return true;
    }
    if (errno != EINTR) return fail(err);
  }
}

bool close_duplicate(const File& file, std::string* err) {
  int copy = ::fcntl(descriptor(file), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(err);
  if (::close(copy) != 0 && errno != EINTR) return fail(err);
  return true;
}

std::ptrdiff_t read_some(const File& file, char* data, std::size_t size, std::string* err) {
  for (;;) {
    ssize_t n = ::read(descriptor(file), data, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      fail(err);
      return -1;
    }
  }
}

bool rewind(const File& file, std::string* err) {
  if (::lseek(descriptor(file), 0, SEEK_SET) != 0) return fail(err);
  return true;
}

bool read_at(const File& file, std::uint64_t offset, char* data, std::size_t size,
             std::string* err) {
  while (size > 0) {
    ssize_t n = ::pread(descriptor(file), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    if (n == 0) {
      *err = "file shrank while being read";
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool write_all(const File& file, std::string_view bytes, std::string* err) {
  return write_fd(descriptor(file), bytes, err);
}

bool write_all(const File& file, std::string_view first, std::string_view second,
               std::string* err) {
  // One system call for both, as long as the first is not written whole.
  while (!first.empty()) {
    iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                       {const_cast<char*>(second.data()), second.size()}};
    ssize_t n = ::writev(descriptor(file), pieces, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    auto written = static_cast<std::size_t>(n);
    if (written >= first.size()) {
      second.remove_prefix(written - first.size());
      first = {};
    } else {
      first.remove_prefix(written);
    }
  }
  return write_all(file, second, err);
}

bool write_all_at(const File& file, std::uint64_t offset, std::string_view bytes,
                  std::string* err) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(descriptor(file), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool truncate_to(const File& file, std::uint64_t size, std::string* err) {
  while (::ftruncate(descriptor(file), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail(err);
  }
  return true;
}

bool sync(const File& file, std::string* err) {
  while (::fsync(descriptor(file)) != 0) {
    if (errno != EINTR) return fail(err);
  }
  return true;
}

bool sync_data(const File& file, std::string* err) {
  while (::fdatasync(descriptor(file)) != 0) {
    if (errno != EINTR) return fail(err);
  }
  return true;
}

bool sync_directory(const Place& place, std::string* err) {
  // The handle on the directory only names it: syncing needs one opened.
  int fd = ::openat(descriptor(place.directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(err);
  File directory(fd);
  return sync(directory, err) && directory.close(err);
}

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
    int reason = errno;
    struct stat now;
    if (reason != EPERM || ::fstat(descriptor(to), &now) != 0 || now.st_uid != st.st_uid ||
        now.st_gid != st.st_gid) {
      *err = std::string("cannot give the new ticket the ticket's owner and group: ") +
             std::strerror(reason);
      return false;
    }
  }
  if (!copy_attributes(descriptor(from), descriptor(to), err)) return false;
  // With an access control list, the group bits are its mask, which the
  // list just copied already holds.
  if (::fchmod(descriptor(to), st.st_mode & 07777) != 0) return fail(err);
  return true;
}

bool system_random(unsigned char* bytes, std::size_t size) {
  return ::getentropy(bytes, size) == 0;
}

bool create_temp_file(const Place& place, File* file, std::string* temp_name, std::string* err,
                      RandomSource random_source) {
  static const char k_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A hidden name with random letters and digits at its end: a "*.tic"
    // pattern, in any letter case, can never match it.
    unsigned char random[6];
    if (!random_source(random, sizeof random)) return fail(err);
    std::string name = ".brimtal-";
    for (unsigned char byte : random) name += k_letters[byte % (sizeof k_letters - 1)];
    int fd = ::openat(descriptor(place.directory), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *file = File(fd);
      *temp_name = std::move(name);
      return true;
    }
    if (errno != EEXIST) return fail(err);
  }
  *err = "no free temporary file name";
  return false;
}

bool rename_over_ticket(const Place& place, const std::string& temp_name, File&, std::string* err) {
  // The ticket stays open, and so locked, until the run ends.
  int directory = descriptor(place.directory);
  if (::renameat(directory, temp_name.c_str(), directory, place.name.c_str()) != 0) {
    return fail(err);
  }
  return true;
}

bool remove_temp_file(const Place& place, const std::string& temp_name, std::string* err) {
  if (::unlinkat(descriptor(place.directory), temp_name.c_str(), 0) != 0) return fail(err);
  return true;
}

bool write_stdout(std::string_view bytes, std::string* err) {
  return write_fd(STDOUT_FILENO, bytes, err);
}

bool write_stderr(std::string_view bytes, std::string* err) {
  return write_fd(STDERR_FILENO, bytes, err);
}

bool prepare_process(std::string* err) {
  // signal() fails only for a signal number that does not exist.
  (void)::signal(SIGXFSZ, SIG_IGN);
  (void)::signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one.
    int held = ::open("/dev/null", O_RDONLY);
    if (held != fd) {
      if (held >= 0) ::close(held);
      *err = std::string(fd == STDIN_FILENO    ? "standard input"
                         : fd == STDOUT_FILENO ? "standard output"
                                               : "standard error") +
             " is closed and cannot be held on /dev/null: " +
             (held < 0 ? std::strerror(errno) : "another descriptor was taken");
      return false;
    }
  }
  return true;
}

void StopSignals::hold() {
  if (held_ != 0) return;
  sigset_t block, previous;
  sigemptyset(&block);
  for (int sig = 1; sig <= last_signal(); ++sig) {
    if (is_stop_signal(sig)) sigaddset(&block, sig);
  }
  // The C library leaves out the numbers it keeps for itself.
  if (::sigprocmask(SIG_BLOCK, &block, &previous) != 0) return;
  for (int sig = 1; sig <= last_signal(); ++sig) {
    if (sigismember(&block, sig) == 1 && sigismember(&previous, sig) != 1) held_ |= signal_bit(sig);
  }
}

StopSignals::~StopSignals() {
  if (held_ == 0) return;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig = 1; sig <= last_signal(); ++sig) {
    if (held_ & signal_bit(sig)) sigaddset(&unblock, sig);
  }
  // A signal held back meanwhile is delivered here and ends the process.
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool StopSignals::pending() const {
  if (held_ == 0) return false;
  sigset_t set;
  if (::sigpending(&set) != 0) return false;
  for (int sig = 1; sig <= last_signal(); ++sig) {
    if ((held_ & signal_bit(sig)) == 0 || sigismember(&set, sig) != 1) continue;
    // A signal the caller set to ignored stays pending while it is blocked,
    // and is dropped once it is let through: it stops nothing.
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    return true;
  }
  return false;
}

}  // namespace brimtal
