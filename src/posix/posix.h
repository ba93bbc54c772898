// What the POSIX platform files share: reporting a failed call, the plain
// views of a file handle and of what stat() says, and a whole write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform.h"

namespace brimtal::posix {

// Says why the last call failed; false, for the caller to return.
inline bool fail(std::string* err) {
  *err = std::strerror(errno);
  return false;
}

// The same, for a call that returns a Status.
inline Status failed(std::string* err) {
  fail(err);
  return Status::failed;
}

inline int descriptor(const File& file) { return static_cast<int>(file.native()); }

inline FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

inline FileState state_of(const struct stat& st) {
  FileState state;
  state.id = id_of(st);
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.modified_ns = nanoseconds(st.st_mtim);
  state.changed_ns = nanoseconds(st.st_ctim);
  return state;
}

// A handle that only names a file, a directory or a link: it needs no right
// to read it, opens no device and follows no link.
inline int open_name(int directory, const char* name) {
  return ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Writes all of `bytes` to `fd`; `written` counts what was written, also
// when it fails part-way.
inline bool write_fd(int fd, std::string_view bytes, std::string* err, std::uint64_t* written) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (written != nullptr) *written += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace brimtal::posix
