// A library the end-to-end tests load into the tool (LD_PRELOAD), to make
// something happen at one moment of a run that nothing outside the process
// can bring about. BRIMTAL_TEST_SHIM chooses what:
//
//   fault-at-sync           the run's first fsync() ends the process by a
//                           real fault, as a bug would: in a rewrite, the
//                           temporary file exists then.
//   abort-at-sync           the same by abort(), as a failed check in the
//                           C or C++ library would.
//   no-memory-after-change  once the ticket is changed (a rename has been
//                           done, or a write to a file open for appending),
//                           every allocation fails, and so does every
//                           fsync() (the sync of the ticket's directory).
//   append-sync-fails       the same, but the append's fdatasync() fails
//                           instead, so that the append must be undone
//                           without memory.
//   short-appends-sync-fails  every write to a file open for appending
//                           takes at most 4 bytes, and the append's
//                           fdatasync() fails.
//   nfs4-acl                every file seems to carry an NFSv4 access
//                           control list, as on an NFSv4 mount.
//   no-emergency-pool       from the run's first read of the ticket on, no
//                           memory is left but what the run gives back, and
//                           the C++ runtime has no emergency pool for the
//                           exception that reports it (as where a limit on
//                           memory failed the runtime's own allocation of
//                           it before main): an exception it cannot
//                           allocate ends the process in std::terminate.
//   late-lock-timer         the run is held up for a second longer than
//                           its lock wait right after arming the timer that
//                           bounds it, so that the timer goes off before
//                           the wait begins.
//
// Without the variable, the library changes nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>

extern "C" {
// The C library's own allocator, which the interposed functions hand on to.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

enum class Mode {
  none,
  fault_at_sync,
  abort_at_sync,
  no_memory_after_change,
  append_sync_fails,
  short_appends_sync_fails,
  nfs4_acl,
  no_emergency_pool,
  late_lock_timer
};

Mode mode() {
  static const Mode chosen = [] {
    const char* name = std::getenv("BRIMTAL_TEST_SHIM");
    if (name == nullptr) return Mode::none;
    if (std::strcmp(name, "fault-at-sync") == 0) return Mode::fault_at_sync;
    if (std::strcmp(name, "abort-at-sync") == 0) return Mode::abort_at_sync;
    if (std::strcmp(name, "no-memory-after-change") == 0) return Mode::no_memory_after_change;
    if (std::strcmp(name, "append-sync-fails") == 0) return Mode::append_sync_fails;
    if (std::strcmp(name, "short-appends-sync-fails") == 0) return Mode::short_appends_sync_fails;
    if (std::strcmp(name, "nfs4-acl") == 0) return Mode::nfs4_acl;
    if (std::strcmp(name, "no-emergency-pool") == 0) return Mode::no_emergency_pool;
    if (std::strcmp(name, "late-lock-timer") == 0) return Mode::late_lock_timer;
    return Mode::none;
  }();
  return chosen;
}

bool changed = false;

// With no-emergency-pool: once the ticket is first read, the memory the run
// has given back since, all that it may take.
bool exhausted = false;
std::size_t given_back = 0;

// Whether an allocation of `size` bytes fails now.
bool out_of_memory(std::size_t size) {
  if (mode() == Mode::no_emergency_pool && exhausted) {
    if (size > given_back) return true;
    given_back -= size;
    return false;
  }
  return (mode() == Mode::no_memory_after_change || mode() == Mode::append_sync_fails) && changed;
}

bool appending(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return fd > STDERR_FILENO && flags >= 0 && (flags & O_APPEND) != 0;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return out_of_memory(size) ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return out_of_memory(count * size) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
  return out_of_memory(size) ? nullptr : __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return out_of_memory(size) ? nullptr : __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return out_of_memory(size) ? nullptr : __libc_memalign(alignment, size);
}

void free(void* pointer) {
  if (pointer != nullptr && exhausted) given_back += ::malloc_usable_size(pointer);
  __libc_free(pointer);
}

// The runtime's allocation of an exception, without its emergency pool:
// where the memory it needs is not to be had, the process ends.
void* __cxa_allocate_exception(std::size_t size) noexcept {
  static auto real = next<void* (*)(std::size_t)>("__cxa_allocate_exception");
  if (mode() == Mode::no_emergency_pool && exhausted) {
    // Room for the exception and the runtime's header before it.
    void* room = malloc(size + 256);
    if (room == nullptr) std::terminate();
    free(room);
  }
  return real(size);
}

ssize_t pread64(int fd, void* bytes, std::size_t size, off64_t offset) {
  static auto real = next<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
  if (mode() == Mode::no_emergency_pool) exhausted = true;
  return real(fd, bytes, size, offset);
}

int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
  if (out_of_memory(size)) return ENOMEM;
  *pointer = __libc_memalign(alignment, size);
  return *pointer != nullptr ? 0 : ENOMEM;
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  int result = real(from_directory, from, to_directory, to);
  if (result == 0) changed = true;
  return result;
}

ssize_t write(int fd, const void* bytes, std::size_t size) {
  static auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  const bool append = appending(fd);
  if (append && mode() == Mode::short_appends_sync_fails && size > 4) size = 4;
  ssize_t result = real(fd, bytes, size);
  if (result > 0 && append) changed = true;
  return result;
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  if (mode() == Mode::append_sync_fails || mode() == Mode::short_appends_sync_fails) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (mode() == Mode::fault_at_sync) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (mode() == Mode::abort_at_sync) std::abort();
  if (out_of_memory(0)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) {
  static auto real = next<ssize_t (*)(const char*, const char*, void*, std::size_t)>("getxattr");
  if (mode() == Mode::nfs4_acl && std::strcmp(name, "system.nfs4_acl") == 0) {
    if (size > 0) static_cast<char*>(value)[0] = '\0';
    return 1;
  }
  return real(path, name, value, size);
}

int timer_settime(timer_t timer, int flags, const struct itimerspec* value,
                  struct itimerspec* old) {
  static auto real =
      next<int (*)(timer_t, int, const struct itimerspec*, struct itimerspec*)>("timer_settime");
  int result = real(timer, flags, value, old);
  if (mode() == Mode::late_lock_timer && result == 0 && value != nullptr) {
    struct timespec left = value->it_value;
    left.tv_sec += 1;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  return result;
}

}  // extern "C"
