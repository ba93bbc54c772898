// POSIX implementation of the platform services.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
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

constexpr int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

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

// Opens an existing regular file. O_NONBLOCK keeps the open of a FIFO from
// waiting for its other end; it has no effect on a regular file.
bool open_regular_file(const char* path, int flags, File* file, std::string* err) {
  int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(err);
  File opened(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(err);
  if (!S_ISREG(st.st_mode)) {
    *err = "not a regular file";
    return false;
  }
  *file = std::move(opened);
  return true;
}

bool write_fd(int fd, std::string_view bytes, std::string* err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool open_ticket_for_reading(const char* path, File* file, std::string* err) {
  return open_regular_file(path, O_RDONLY, file, err);
}

bool open_ticket_for_writing(const char* path, File* file, std::string* err) {
  return open_regular_file(path, O_RDWR, file, err);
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

bool file_size(const File& file, std::uint64_t* size, std::string* err) {
  struct stat st;
  if (::fstat(descriptor(file), &st) != 0) return fail(err);
  *size = static_cast<std::uint64_t>(st.st_size);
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

bool copy_owner_and_mode(const File& from, const File& to, std::string* err) {
  struct stat st;
  if (::fstat(descriptor(from), &st) != 0) return fail(err);
  // Owner first: changing it may clear the set-user-ID and set-group-ID bits,
  // which the mode then restores. Only a privileged process may give a file
  // away, so EPERM here leaves the temporary file owned by the caller.
  if (::fchown(descriptor(to), st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail(err);
  if (::fchmod(descriptor(to), st.st_mode & 07777) != 0) return fail(err);
  return true;
}

bool resolve_path(const char* path, std::string* resolved, std::string* err) {
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return fail(err);
  *resolved = real;
  ::free(real);
  return true;
}

bool create_temp_file_beside(const std::string& beside, File* file, std::string* temp_path,
                             std::string* err) {
  std::string::size_type slash = beside.rfind('/');
  std::string name = slash == std::string::npos ? std::string() : beside.substr(0, slash + 1);
  // A hidden name with random letters and digits at its end: a "*.tic"
  // pattern, in any letter case, can never match it.
  name += ".brimtal-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(err);
  *file = File(fd);
  *temp_path = std::move(name);
  return true;
}

bool rename_over(const std::string& from, const std::string& to, std::string* err) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(err);
  return true;
}

bool remove_file(const std::string& path, std::string* err) {
  if (::unlink(path.c_str()) != 0) return fail(err);
  return true;
}

bool write_stdout(std::string_view bytes, std::string* err) {
  return write_fd(STDOUT_FILENO, bytes, err);
}

bool write_stderr(std::string_view bytes, std::string* err) {
  return write_fd(STDERR_FILENO, bytes, err);
}

StopSignalHold::StopSignalHold() {
  sigset_t block, previous;
  sigemptyset(&block);
  for (int sig : k_stop_signals) sigaddset(&block, sig);
  if (::sigprocmask(SIG_BLOCK, &block, &previous) != 0) return;
  for (unsigned i = 0; i < std::size(k_stop_signals); ++i) {
    if (!sigismember(&previous, k_stop_signals[i])) added_ |= 1u << i;
  }
}

StopSignalHold::~StopSignalHold() {
  sigset_t unblock;
  sigemptyset(&unblock);
  for (unsigned i = 0; i < std::size(k_stop_signals); ++i) {
    if (added_ & (1u << i)) sigaddset(&unblock, k_stop_signals[i]);
  }
  // A signal held back meanwhile is delivered here and ends the process.
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool StopSignalHold::pending() const {
  sigset_t set;
  if (::sigpending(&set) != 0) return false;
  for (int sig : k_stop_signals) {
    if (sigismember(&set, sig)) return true;
  }
  return false;
}

}  // namespace brimtal
