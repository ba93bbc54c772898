// The temporary file beside a ticket: whether a rename there can be done at
// all, its creation under a fresh name, the rename over the ticket, its
// removal, and the sync that makes the rename durable.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform.h"
#include "posix.h"
#include "reasons.h"

namespace brimtal {

using posix::descriptor;
using posix::fail;
using posix::failed;

namespace {

// The attributes of the file open as `fd`: none on a file system that has
// no such attributes.
bool attributes(int fd, int* flags, std::string* err) {
  *flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, flags) == 0) return true;
  *flags = 0;
  return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS || fail(err);
}

// Whether the attributes of the file open as `fd` forbid a rename over it
// or out of it.
bool renames_forbidden(int fd, bool* forbidden, std::string* err) {
  int flags = 0;
  if (!attributes(fd, &flags, err)) return false;
  *forbidden = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  return true;
}

}  // namespace

bool is_immutable(const File& file) {
  int flags = 0;
  std::string ignored;
  return attributes(descriptor(file), &flags, &ignored) && (flags & FS_IMMUTABLE_FL) != 0;
}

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

bool system_random(unsigned char* bytes, std::size_t size) {
  return ::getentropy(bytes, size) == 0;
}

Status create_new_file(const Place& place, const std::string& name, File* file, std::string* err) {
  int fd = ::openat(descriptor(place.directory), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? Status::exists : failed(err);
  *file = File(fd);
  return Status::done;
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

}  // namespace brimtal
