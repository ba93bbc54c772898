// The console streams, and the process made ready for a run: no signal for
// a full disk or a gone pipe, no closed standard stream left for a file to
// take.
#include <fcntl.h>
#include <signal.h>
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
