// The console streams, and the process made ready for a run: no signal for
// a full disk or a gone pipe, no closed standard stream left for a file to
// take.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "platform.h"
#include "posix.h"
#include "reasons.h"

namespace brimtal {

using posix::descriptor;
using posix::fail;
using posix::write_fd;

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

bool write_stderr_now(std::string_view bytes) {
  if (bytes.size() > k_at_once_max) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  std::string ignored;
  // A file takes the bytes at once.
  if (S_ISREG(st.st_mode)) return write_fd(STDERR_FILENO, bytes, &ignored, nullptr);
  if (S_ISSOCK(st.st_mode)) {
    // The journal's stream socket: a short line goes out whole or not at
    // all.
    ssize_t n = ::send(STDERR_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size());
  }
  // A pipe or a device. Standard error's own handle is shared with other
  // programs, and must not be made one that never waits: the bytes go
  // through a handle of the run's own on the same pipe or device, which
  // writes at most PIPE_BUF bytes to a pipe whole or not at all. Where no
  // such handle can be had (no /proc), nothing is written.
  static_assert(k_at_once_max <= PIPE_BUF, "written to a pipe whole or not at all");
  int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  File own(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return false;
  }
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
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
             std::string(reason::k_stream_not_held) +
             (held < 0 ? std::strerror(errno) : std::string(reason::k_other_descriptor));
      return false;
    }
  }
  return true;
}

}  // namespace brimtal
