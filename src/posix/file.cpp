// POSIX files by handle: closing, reading and writing, their identity and
// state, the open for appending, and the syncs that make writes durable.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"
#include "posix.h"

namespace brimtal {

using posix::descriptor;
using posix::fail;
using posix::failed;
using posix::state_of;
using posix::write_fd;

// The self check keeps a move onto itself from closing the very handle it should keep. Otherwise
// the old descriptor is closed before the new one is taken over, and an error from that close is
// lost.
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

// The handle is released before the close, so the destructor cannot later close a number the
// system may have given to another file. A file that is not open counts as closed.
bool File::close(std::string* err) {
  if (!is_open()) return true;
  int closing = static_cast<int>(release());
  // On Linux the descriptor is gone even when close() reports an error, so
  // it is never retried.
  if (::close(closing) != 0 && errno != EINTR) return fail(err);
  return true;
}

// Looks up `name`, not `place.name`, in the place's directory. A symbolic link is described
// itself, not what it leads to.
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

Status open_for_appending(const Place& place, File* file, std::string* err) {
  // O_NONBLOCK: a lease another program holds is not waited for here, but
  // asked to be given up, and the open fails with EWOULDBLOCK meanwhile.
  int fd = ::openat(descriptor(place.directory), place.name.c_str(),
                    O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == EWOULDBLOCK ? Status::busy : failed(err);
  *file = File(fd);
  return Status::done;
}

// Errors other than ENOENT and ENOTDIR, such as EACCES, count as existing, since they do not prove
// the name is free. A dangling link exists too.
bool name_exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool opened_for_writing_moves_change_time(const File& file) {
  constexpr long k_overlay_magic = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC
  struct statfs fs;
  return ::fstatfs(descriptor(file), &fs) == 0 && static_cast<long>(fs.f_type) == k_overlay_magic;
}

// Closing a copy makes the file system report write errors it holds back until a close, as NFS
// may, while `file` itself stays open.
bool close_duplicate(const File& file, std::string* err) {
  int copy = ::fcntl(descriptor(file), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(err);
  if (::close(copy) != 0 && errno != EINTR) return fail(err);
  return true;
}

// May return fewer bytes than asked, and 0 at the end of the file. The handle's own position does
// not move.
std::ptrdiff_t read_some_at(const File& file, std::uint64_t offset, char* data, std::size_t size,
                            std::string* err) {
  for (;;) {
    ssize_t n = ::pread(descriptor(file), data, size, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) {
      fail(err);
      return -1;
    }
  }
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
    // With 10 and 5 bytes, a result of 12 empties `first` and leaves 3 bytes of `second` for
    // write_all; a result of 4 leaves 6 of `first` for another round.
    if (written >= first.size()) {
      second.remove_prefix(written - first.size());
      first = {};
    } else {
      first.remove_prefix(written);
    }
  }
  return write_all(file, second, err);
}

// A size beyond the present end lengthens the file with zeros.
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

// Only starts the writing and makes nothing durable; that takes sync or sync_data. A `size` of 0
// reaches to the end of the file.
bool start_writeback(const File& file, std::uint64_t offset, std::uint64_t size, std::string* err) {
  if (::sync_file_range(descriptor(file), static_cast<off64_t>(offset), static_cast<off64_t>(size),
                        SYNC_FILE_RANGE_WRITE) == 0) {
    return true;
  }
  // Being only a head start, it may be refused as unsupported without failing the caller.
  return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE || fail(err);
}

// Unlike sync, may leave out metadata not needed to read the data back, such as times; a changed
// size is still written.
bool sync_data(const File& file, std::string* err) {
  while (::fdatasync(descriptor(file)) != 0) {
    if (errno != EINTR) return fail(err);
  }
  return true;
}

}  // namespace brimtal
