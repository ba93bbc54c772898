// What the end-to-end tests that need a POSIX system share: whether the
// tool runs under a sanitizer or an emulator, the users and groups the
// fixtures give files and links to, and processes that hold a ticket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __linux__
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix_acl.h"
#include "reasons.h"
#include "test_files.h"
#include "tool_run.h"

namespace brimtal::testing {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

#if defined(BRIMTAL_LAUNCHER)
constexpr bool k_emulated = true;
#else
constexpr bool k_emulated = false;
#endif

constexpr uid_t k_fido = 65534;  // the inbound's owner in these tests

constexpr uid_t k_stranger = 1;  // another user of the machine (daemon)

constexpr gid_t k_fido_group = 42;

// The group the fixtures give what `owner` owns: never the group whose
// number is the owner's, and the number of another party of the tests, so
// that a rule that reads a group where it means an owner (or the other way
// round) judges the wrong party and fails a test.
inline gid_t group_of(uid_t owner) { return owner == 0 ? k_fido : 0; }

// Makes `path` a symbolic link to `target` that belongs to `owner`.
inline void link_as(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, group_of(owner)), 0) << path;
}

// A file holding `bytes` with the given owner, mode and group.
inline void file_as(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode,
                    gid_t group) {
  write_file(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void file_as(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode) {
  file_as(path, bytes, owner, mode, group_of(owner));
}

// A directory with the given owner, group and mode.
inline void directory_as(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Gives `path` the access control list `bytes`; false where the file
// system keeps none.
inline bool set_acl(const std::string& path, const std::string& bytes) {
  if (::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0) {
    return true;
  }
  EXPECT_EQ(errno, ENOTSUP) << path;
  return false;
}

// What a run on `path` left in `target`, a file that held "Desc d": its
// LDesc line where the path was followed; else nothing, and the run said
// `reason` after the usage text.
inline void expect_followed(const ToolRun& run, const std::string& path, const std::string& target,
                            bool followed, std::string_view reason) {
  if (followed) {
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(read_file(target), "Desc d\r\nLDesc d\r\n");
  } else {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, k_usage + "brimtal: " + path + ": " + std::string(reason) + "\r\n");
    EXPECT_EQ(read_file(target), "Desc d\r\n");
  }
}

// The exclusive lock another program holds on `path`, through a handle open
// for reading only (a lock needs no more): its descriptor, which lets the
// lock go when closed.
inline int lock_held_elsewhere(const std::string& path) {
  int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(held, 0) << path;
  EXPECT_EQ(::flock(held, LOCK_EX), 0) << path;
  return held;
}

// What a run left in `target`, which held `before`, "Desc d" or
// k_wide_ldesc: its change where nothing was `refused`; else `before`, and
// the run said the reason.
inline void expect_changed_unless(const ToolRun& run, const std::string& target,
                                  const std::string& before, std::string_view refused) {
  if (refused.empty()) {
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(read_file(target), changed(before));
  } else {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
    EXPECT_EQ(read_file(target), before);
  }
}

// Whether the process has ended; it is left to be collected.
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// Waits until the process has ended, at most `limit`: whether it did.
inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the kernel lists the process as waiting for a lock on the file
// at `path` (/proc/locks: "N: -> FLOCK ... PID MAJOR:MINOR:INODE ...").
inline bool waits_for_lock(pid_t pid, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string waiter = " " + std::to_string(pid) + " ";
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find(": -> FLOCK") != std::string::npos && line.find(waiter) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits until the process waits for a lock on `path`, or has ended: true
// for the first.
inline bool wait_for_lock_wait(pid_t pid, const std::string& path) {
  for (;;) {
    if (waits_for_lock(pid, path)) return true;
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Starts a process that takes hold of the ticket by `hold`, which writes a
// byte to `ready` once it holds it and does not return while it does; waits
// for that byte ('\0' in `said` when the holder gave up first). A holder
// that returns ends with exit 1.
inline pid_t start_holder(const std::function<void(int ready)>& hold, char* said) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_t holder = ::fork();
  if (holder < 0) throw std::runtime_error("fork failed");
  if (holder == 0) {
    ::close(ready[0]);
    hold(ready[1]);
    ::_exit(1);
  }
  ::close(ready[1]);
  *said = 0;
  while (::read(ready[0], said, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return holder;
}

#ifdef __linux__
// The events inotify reports for the names in a directory while `action`
// runs: one "EVENT NAME" string each.
inline std::vector<std::string> directory_events(const std::string& directory, std::uint32_t mask,
                                                 const std::function<void()>& action) {
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, directory.c_str(), mask), 0);
  action();
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      std::string name = event->len > 0 ? event->name : "";
      std::string kind = (event->mask & IN_OPEN)          ? "open"
                         : (event->mask & IN_CLOSE_WRITE) ? "close_write"
                         : (event->mask & IN_MODIFY)      ? "modify"
                                                          : "other";
      events.push_back(kind + " " + name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  return events;
}
#endif

}  // namespace brimtal::testing
