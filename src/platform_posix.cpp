// POSIX implementation of the platform services, as Linux offers them:
// handles that only name a file (O_PATH), a link read through its own
// handle, the raw signal mask and a timer that wakes one thread.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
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
using posix::state_of;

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

bool write_fd(int fd, std::string_view bytes, std::string* err, std::uint64_t* written) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (written != nullptr) *written += static_cast<std::uint64_t>(n);
  }
  return true;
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

}  // namespace

bool name_state(const Place& place, const std::string& name, FileState* state, std::string* err) {
  struct stat st;
  if (::fstatat(descriptor(place.directory), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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

bool open_for_appending(const Place& place, File* file, bool* busy, std::string* err) {
  // O_NONBLOCK: a lease another program holds is not waited for here, but
  // asked to be given up, and the open fails with EWOULDBLOCK meanwhile.
  int fd = ::openat(descriptor(place.directory), place.name.c_str(),
                    O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  *busy = fd < 0 && errno == EWOULDBLOCK;
  if (fd < 0) return fail(err);
  *file = File(fd);
  return true;
}

namespace {

// The lock wait's timer: set when it went off; and when a signal of the
// same number came from elsewhere meanwhile, to be passed on.
std::atomic<bool> lock_timer_fired{false};
std::atomic<bool> lock_timer_signal_from_elsewhere{false};
constexpr int k_lock_timer_signal = SIGALRM;

void on_lock_timer(int, siginfo_t* info, void*) {
  if (info->si_code == SI_TIMER) {
    lock_timer_fired = true;
  } else {
    lock_timer_signal_from_elsewhere = true;
  }
}

// While it lives, the lock timer's signal wakes this thread from a blocked
// call after `wait`: a timer aimed at this thread alone, its signal caught
// and let through; everything is as before once it ends. A signal of the
// same number sent from outside meanwhile is passed on then.
class LockTimer {
 public:
  explicit LockTimer(std::chrono::milliseconds wait) {
    lock_timer_fired = false;
    lock_timer_signal_from_elsewhere = false;
    struct sigaction action {};
    action.sa_sigaction = on_lock_timer;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the blocked call returns EINTR
    sigemptyset(&action.sa_mask);
    ::sigaction(k_lock_timer_signal, &action, &previous_action_);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, k_lock_timer_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, &previous_mask_);
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = k_lock_timer_signal;
    event._sigev_un._tid = ::gettid();  // glibc names no member for it
    armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (!armed_) return;
    struct itimerspec when {};
    auto count = wait.count() > 0 ? wait.count() : 1;
    when.it_value.tv_sec = static_cast<time_t>(count / 1000);
    when.it_value.tv_nsec = static_cast<long>(count % 1000) * 1000000;
    ::timer_settime(timer_, 0, &when, nullptr);
  }
  ~LockTimer() {
    if (armed_) ::timer_delete(timer_);
    ::sigaction(k_lock_timer_signal, &previous_action_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    if (lock_timer_signal_from_elsewhere) (void)::raise(k_lock_timer_signal);
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;

  // False when no timer could be had: the caller must not block.
  bool armed() const { return armed_; }

 private:
  struct sigaction previous_action_ {};
  sigset_t previous_mask_{};
  timer_t timer_{};
  bool armed_ = false;
};

}  // namespace

bool lock_exclusive(const File& file, std::chrono::milliseconds wait, bool* locked,
                    bool* needs_write_access, std::string* err) {
  *locked = false;
  *needs_write_access = false;
  for (;;) {
    if (::flock(descriptor(file), LOCK_EX | LOCK_NB) == 0) {
      *locked = true;
      return true;
    }
    if (errno == EWOULDBLOCK) break;
    // An NFS client emulates the lock by a lock on the file's bytes, which
    // it takes exclusively only for a handle open for writing.
    if (errno == EBADF) {
      int mode = ::fcntl(descriptor(file), F_GETFL);
      *needs_write_access = mode >= 0 && (mode & O_ACCMODE) == O_RDONLY;
      errno = EBADF;
    }
    if (errno != EINTR) return fail(err);
  }
  if (wait.count() <= 0) return true;
  LockTimer timer(wait);
  if (!timer.armed()) return fail(err);
  for (;;) {
    if (::flock(descriptor(file), LOCK_EX) == 0) {
      *locked = true;
      return true;
    }
    if (errno != EINTR) return fail(err);
    if (lock_timer_fired) return true;
  }
}

bool opened_for_writing_moves_change_time(const File& file) {
  constexpr long k_overlay_magic = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC
  struct statfs fs;
  return ::fstatfs(descriptor(file), &fs) == 0 && static_cast<long>(fs.f_type) == k_overlay_magic;
}

namespace {

// Whether the attributes of the file open as `fd` forbid a rename over it
// or out of it; a file system without them forbids nothing.
bool renames_forbidden(int fd, bool* forbidden, std::string* err) {
  int flags = 0;
  *forbidden = false;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS || fail(err);
  }
  *forbidden = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  return true;
}

}  // namespace

bool can_replace(const File& directory, const File& ticket, std::string* err) {
  bool forbidden = false;
  // A drop box the caller cannot read gives no handle to ask: the rename
  // itself tells there.
  if (directory.is_open() && !renames_forbidden(descriptor(directory), &forbidden, err)) {
    return false;
  }
  if (!forbidden && !renames_forbidden(descriptor(ticket), &forbidden, err)) return false;
  if (forbidden) *err = reason::k_not_replaceable;
  return !forbidden;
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

bool write_all(const File& file, std::string_view bytes, std::string* err, std::uint64_t* written) {
  return write_fd(descriptor(file), bytes, err, written);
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

bool prepare_directory_sync(const Place& place, File* directory, std::string* err) {
  // The handle on the directory only names it: syncing needs one opened.
  int fd = ::openat(descriptor(place.directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    *directory = File(fd);
    return true;
  }
  // A directory the caller may enter but not read: its file system is
  // synced instead.
  return errno == EACCES || fail(err);
}

bool sync_directory(const File& directory, const File& on_it, std::string* err) {
  if (directory.is_open()) return sync(directory, err);
  if (::syncfs(descriptor(on_it)) != 0) return fail(err);
  return true;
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

bool create_new_file(const Place& place, const std::string& name, File* file, bool* exists,
                     std::string* err) {
  int fd = ::openat(descriptor(place.directory), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  *exists = fd < 0 && errno == EEXIST;
  if (fd < 0) return fail(err);
  *file = File(fd);
  return true;
}

bool rename_over_ticket(const Place& place, const std::string& temp_name, const FileId&, File&,
                        std::string* err) {
  // The ticket stays open, and so locked, until the run ends.
  int directory = descriptor(place.directory);
  if (::renameat(directory, temp_name.c_str(), directory, place.name.c_str()) != 0) {
    return fail(err);
  }
  return true;
}

bool remove_temp_file(const Place& place, const std::string& temp_name, const FileId*,
                      std::string* err) {
  if (::unlinkat(descriptor(place.directory), temp_name.c_str(), 0) != 0) return fail(err);
  return true;
}

bool write_stdout(std::string_view bytes, std::string* err) {
  return write_fd(STDOUT_FILENO, bytes, err, nullptr);
}

bool write_stderr(std::string_view bytes, std::string* err) {
  return write_fd(STDERR_FILENO, bytes, err, nullptr);
}

bool write_stderr(std::initializer_list<std::string_view> pieces, std::string* err) {
  iovec vector[8];
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (count == std::size(vector)) {
      errno = E2BIG;
      return fail(err);
    }
    vector[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  // One call where it takes everything, as a terminal or a pipe does; the
  // rest piece by piece.
  ssize_t n = ::writev(STDERR_FILENO, vector, static_cast<int>(count));
  if (n < 0 && errno != EINTR) return fail(err);
  auto written = static_cast<std::size_t>(n < 0 ? 0 : n);
  for (std::string_view piece : pieces) {
    std::size_t skip = std::min(written, piece.size());
    written -= skip;
    if (!write_fd(STDERR_FILENO, piece.substr(skip), err, nullptr)) return false;
  }
  return true;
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

namespace {

// The signals as the kernel counts them, one bit each: the C library keeps
// two of them (32 and 33) out of every set it is given, so the mask is
// changed with the system call itself, which takes them like any other.
using SignalBits = std::uint64_t;
constexpr int k_signal_count = 64;

SignalBits bit(int sig) { return SignalBits{1} << (sig - 1); }

// The signals that report a fault of the process itself. Sent by another
// process, they are a stop from outside like any other; raised by a real
// fault, they end the process at once, once any temporary file is gone.
constexpr int k_fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// Signals whose default action does not end the process (it ignores them,
// or stops and continues it), and those no process can hold back.
constexpr int k_harmless_signals[] = {SIGCHLD, SIGCONT,  SIGTSTP, SIGTTIN, SIGTTOU,
                                      SIGURG,  SIGWINCH, SIGKILL, SIGSTOP};

bool is_fault_signal(int sig) {
  return std::find(std::begin(k_fault_signals), std::end(k_fault_signals), sig) !=
         std::end(k_fault_signals);
}

// Every other signal is a stop from outside, held back by blocking it.
bool is_blocked_stop_signal(int sig) {
  return !is_fault_signal(sig) &&
         std::find(std::begin(k_harmless_signals), std::end(k_harmless_signals), sig) ==
             std::end(k_harmless_signals);
}

bool change_mask(int how, SignalBits set, SignalBits* previous) {
  return ::syscall(SYS_rt_sigprocmask, how, &set, previous, sizeof(SignalBits)) == 0;
}

SignalBits pending_signals() {
  SignalBits set = 0;
  if (::syscall(SYS_rt_sigpending, &set, sizeof set) != 0) return 0;
  return set;
}

// A fault signal sent from outside while they were held: the first one.
std::atomic<int> held_fault{0};

// The temporary file a fault must not leave behind: its directory and name,
// kept where a signal handler can reach them without allocating.
std::atomic<int> cleanup_directory{-1};
char cleanup_name[64];

void on_fault_signal(int sig, siginfo_t* info, void*) {
  // SI_USER, SI_QUEUE, SI_TKILL and the like are zero or less: another
  // process sent it, as a service manager's watchdog sends SIGABRT.
  if (info->si_code <= 0 && info->si_pid != ::getpid()) {
    int none = 0;
    held_fault.compare_exchange_strong(none, sig);
    return;
  }
  // A real fault: the process ends by it, but the temporary file goes first.
  int directory = cleanup_directory.exchange(-1);
  if (directory >= 0) (void)::unlinkat(directory, cleanup_name, 0);
  (void)::signal(sig, SIG_DFL);
  (void)::raise(sig);  // taken once the handler returns, as the fault would be
}

}  // namespace

void remove_on_fault(const Place& place, const std::string& temp_name) {
  if (temp_name.size() >= sizeof cleanup_name) return;
  std::memcpy(cleanup_name, temp_name.c_str(), temp_name.size() + 1);
  cleanup_directory = descriptor(place.directory);
}

void keep_on_fault() { cleanup_directory = -1; }

namespace {

// The stop signals, and with them the fault signals when `faults` is set.
SignalBits stop_signals(bool faults) {
  SignalBits set = 0;
  for (int sig = 1; sig <= k_signal_count; ++sig) {
    if (is_blocked_stop_signal(sig) || (faults && is_fault_signal(sig))) set |= bit(sig);
  }
  return set;
}

// Blocks the signals of `set`; gives those that were not blocked before.
SignalBits block(SignalBits set) {
  SignalBits previous = 0;
  return change_mask(SIG_BLOCK, set, &previous) ? set & ~previous : 0;
}

}  // namespace

void StopSignals::hold() {
  if (holding_) return;
  holding_ = true;
  // One call blocks them all: a real fault is delivered all the same, with
  // its default action, and abort() lets its own signal through.
  held_ = block(stop_signals(true));
}

void StopSignals::hold_and_catch_faults() {
  if (caught_ != 0) return;
  if (!holding_) {
    holding_ = true;
    held_ = block(stop_signals(false));
  }
  // The fault signals are caught instead, unless the caller ignores them.
  held_fault = 0;
  struct sigaction action {};
  action.sa_sigaction = on_fault_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : k_fault_signals) {
    struct sigaction before {};
    if (::sigaction(sig, &action, &before) != 0) continue;
    if (before.sa_handler == SIG_IGN) {
      (void)::sigaction(sig, &before, nullptr);
    } else {
      caught_ |= bit(sig);
    }
  }
  // Fault signals that hold() blocked go to their handler from now on: one
  // sent meanwhile is taken there at once.
  SignalBits blocked_faults = held_ & ~stop_signals(false);
  if (blocked_faults != 0 && change_mask(SIG_UNBLOCK, blocked_faults, nullptr)) {
    held_ &= ~blocked_faults;
  }
}

StopSignals::~StopSignals() {
  keep_on_fault();
  for (int sig : k_fault_signals) {
    if ((caught_ & bit(sig)) == 0) continue;
    (void)::signal(sig, SIG_DFL);
  }
  // A fault signal held back meanwhile takes its effect now.
  if (int sig = held_fault.exchange(0); sig != 0) (void)::raise(sig);
  // As does a blocked one, once it is let through.
  if (held_ != 0) change_mask(SIG_UNBLOCK, held_, nullptr);
}

bool StopSignals::pending() const {
  if (held_fault != 0) return true;
  SignalBits pending = pending_signals() & held_;
  for (int sig = 1; sig <= k_signal_count; ++sig) {
    if ((pending & bit(sig)) == 0) continue;
    // A signal the caller set to ignored stays pending while it is blocked,
    // and is dropped once it is let through: it stops nothing.
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    return true;
  }
  return false;
}

}  // namespace brimtal
