// End-to-end tests that need what only POSIX systems have: FIFOs, device
// files, permission bits and owners, a limit on file size, /dev/full, pipes,
// advisory locks and signals.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reasons.h"
#include "test_files.h"
#include "tool_run.h"

namespace brimtal {
namespace {

using namespace testing;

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

// What cannot be opened as a ticket gets the usage text and the reason; a
// FIFO neither blocks the open nor is written to.
TEST(Tool, WhatIsNoTicketSaysWhy) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo.tic").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("gone.tic", dir.file("dangling.tic").c_str()), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {dir.file("fifo.tic"), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir.file("dangling.tic"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ToolRun run = run_tool({c.path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, k_usage + "brimtal: " + c.path + ": " + c.reason + "\r\n");
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling.tic", "fifo.tic"}));
}

TEST(Tool, UnreadableTicketSaysWhy) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  TempDir dir;
  write_file(dir.file("secret.tic"), "Desc d\r\n");
  ASSERT_EQ(::chmod(dir.file("secret.tic").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ToolOptions options;
  options.as_other_user = true;
  ToolRun run = run_tool({dir.file("secret.tic")}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, k_usage + "brimtal: " + dir.file("secret.tic") + ": Permission denied\r\n");
}

// Run as root, the tool keeps a ticket that belongs to someone else theirs,
// set-user-ID and set-group-ID bits included, which giving a file away
// clears.
TEST(Tool, RewriteKeepsTheTicketsModeAndOwner) {
  const bool root = ::getuid() == 0;
  for (mode_t mode : {0604, 06755}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, "LDesc " + x(50) + "\r\n");
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(run_tool({path}).exit_code, 2);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, root ? 65534u : ::getuid());
    EXPECT_EQ(st.st_gid, root ? 65534u : ::getgid());
  }
}

// A rewrite by a member of the ticket's group who does not own it would give
// the new ticket the caller's owner and group, and one by an owner outside
// the ticket's group would give it the owner's own group: neither is done.
// The owner in the group rewrites, and anyone who may write the ticket
// appends, as ever.
TEST(Tool, RewriteByAnotherUserKeepsOwnerAndGroupOrChangesNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  const std::string rewrite = "LDesc " + x(50) + "\r\nDesc d\r\n";
  const std::string refused =
      "brimtal: T.TIC: cannot give the new ticket the ticket's owner and group: Operation not "
      "permitted\r\n";
  struct Case {
    const char* name;
    std::string before;
    uid_t owner;
    gid_t group;
    int exit_code;
    std::string after;
    std::string err;
  };
  const Case cases[] = {
      {"group_member_rewrites", rewrite, 0, 65534, 1, rewrite, refused},
      {"group_member_appends", "Desc d\r\n", 0, 65534, 2, "Desc d\r\nLDesc d\r\n", ""},
      {"owner_rewrites", rewrite, 65534, 65534, 2, "Desc d\r\nLDesc d\r\n", ""},
      {"owner_outside_the_group_rewrites", rewrite, 65534, 0, 1, rewrite, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, c.before);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    ToolOptions options;
    options.cwd = dir.path();
    options.as_other_user = true;
    ToolRun run = run_tool({"T.TIC"}, options);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(path), c.after);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
  }
}

// An attribute the caller may not set, such as the file capabilities that
// root gave a ticket, is left out of the new ticket, as `sed -i` leaves it
// out; the rewrite is done all the same.
TEST(Tool, RewriteLeavesOutAttributesTheCallerMayNotSet) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give the ticket file capabilities";
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  std::string path = dir.file("T.TIC");
  write_file(path, "LDesc " + x(50) + "\r\nDesc d\r\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Revision 2 of the kernel's capability set: CAP_NET_BIND_SERVICE
  // permitted.
  const std::uint32_t capabilities[5] = {0x02000000, 1u << 10, 0, 0, 0};
  if (::setxattr(path.c_str(), "security.capability", capabilities, sizeof capabilities, 0) != 0) {
    GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
  }
  ToolOptions options;
  options.cwd = dir.path();
  options.as_other_user = true;
  ToolRun run = run_tool({"T.TIC"}, options);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(path), "Desc d\r\nLDesc d\r\n");
}

constexpr uid_t k_fido = 65534;  // the inbound's owner in these tests
constexpr uid_t k_stranger = 1;  // another user of the machine (daemon)
constexpr gid_t k_fido_group = 42;

// The group the fixtures give what `owner` owns: never the group whose
// number is the owner's, and the number of another party of the tests, so
// that a rule that reads a group where it means an owner (or the other way
// round) judges the wrong party and fails a test.
gid_t group_of(uid_t owner) { return owner == 0 ? k_fido : 0; }

// Makes `path` a symbolic link to `target` that belongs to `owner`.
void link_as(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, group_of(owner)), 0) << path;
}

// A file holding `bytes` with the given owner, mode and group.
void file_as(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode,
             gid_t group) {
  write_file(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
void file_as(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode) {
  file_as(path, bytes, owner, mode, group_of(owner));
}

// A directory with the given owner, group and mode.
void directory_as(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// What a run on `path` left in `target`, a file that held "Desc d": its
// LDesc line where the path was followed; else nothing, and the run said
// `reason` after the usage text.
void expect_followed(const ToolRun& run, const std::string& path, const std::string& target,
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

// A symbolic link anywhere on the ticket's path that is not the caller's is
// followed only when its owner could write the file the path leads to, so
// that no one who could plant it steers a run as root to a file they may
// not write themselves: not a stranger, and not the inbound's owner either.
TEST(Tool, FollowsALinkOnlyWhereItsOwnerCouldWriteTheTicket) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give links and files to other users";
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t target_owner;
    mode_t target_mode;
    gid_t target_group;
    bool followed;
  };
  // User 65534's primary group is 65534 in the system's account files; the
  // tool cannot tell whether user 1 is in group 65534 or 0, so both the
  // group and everyone must be able to write for user 1 to.
  const Case cases[] = {
      {"planted_by_a_stranger", k_stranger, 0, 0644, k_fido, false},
      {"the_callers_own", 0, k_fido, 0644, 0, true},
      {"the_inbound_owners_to_a_file_of_roots", k_fido, 0, 0644, k_fido, false},
      {"the_inbound_owners_to_a_ticket_of_their_own", k_fido, k_fido, 0644, 0, true},
      {"to_a_file_anyone_may_write", k_stranger, 0, 0666, k_fido, true},
      {"to_a_file_others_but_not_its_group_may_write", k_stranger, 0, 0646, k_fido, false},
      {"to_a_file_its_group_but_not_others_may_write", k_stranger, 0, 0664, k_fido, false},
      {"the_inbound_owners_to_a_file_their_group_may_write", k_fido, 0, 0660, k_fido, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    directory_as(dir.file("inbound"), k_fido, k_fido_group, 02775);
    const std::string target = dir.file("elsewhere.conf");
    file_as(target, "Desc d\r\n", c.target_owner, c.target_mode, c.target_group);
    const std::string link = dir.file("inbound/EVIL.TIC");
    link_as(target, link, c.link_owner);
    expect_followed(run_tool({link}), link, target, c.followed, reason::k_foreign_link);
  }
}

// The links on the way to the ticket's directory count as much as the
// ticket's own name: a stranger who may write a directory on the way puts a
// link to a directory of their own in the inbound's place, with their own
// link to a file of root's in it.
TEST(Tool, FollowsTheLinksOnTheWayByTheSameRules) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give links and files to other users";
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("spool").c_str(), 0777), 0);  // writable by anyone, not sticky
  ASSERT_EQ(::mkdir(dir.file("strangers").c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.file("strangers").c_str(), k_stranger, k_stranger), 0);
  const std::string secret = dir.file("secret.tic");
  file_as(secret, "Desc d\r\n", 0, 0600);
  link_as(dir.file("strangers"), dir.file("spool/inbound"), k_stranger);
  link_as(secret, dir.file("strangers/B.TIC"), k_stranger);
  const std::string path = dir.file("spool/inbound/B.TIC");
  expect_followed(run_tool({path}), path, secret, false, reason::k_foreign_link);
}

// A link of another user's is followed only where that user could have
// made the same change through the same path: search every directory the
// walk enters after the link, write the file, and, for a rewrite, which
// makes a new file there, write its directory. Owning the file is not
// enough, nor is a file anyone may write behind a closed directory.
TEST(Tool, FollowsALinkOnlyWhereItsOwnerCouldReachTheTicket) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give links and files to other users";
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t place_owner;
    gid_t place_group;
    mode_t place_mode;
    uid_t file_owner;
    mode_t file_mode;
    bool rewrite;
    std::string_view refused;  // the reason, or empty where followed
  };
  const Case cases[] = {
      {"a_file_anyone_may_write_behind_a_closed_directory", k_stranger, 0, k_fido, 0700, 0, 0666,
       false, reason::k_foreign_link},
      {"their_own_file_in_a_spool_they_may_not_search", k_stranger, 0, k_fido_group, 01730,
       k_stranger, 0600, false, reason::k_foreign_link},
      {"their_own_file_in_a_directory_they_may_enter",
       k_stranger,
       0,
       k_fido,
       0755,
       k_stranger,
       0600,
       false,
       {}},
      {"a_rewrite_where_they_may_make_no_file", k_stranger, 0, k_fido, 0755, k_stranger, 0600, true,
       reason::k_foreign_link_directory},
      {"a_rewrite_in_their_own_directory",
       k_stranger,
       k_stranger,
       0,
       0755,
       k_stranger,
       0600,
       true,
       {}},
      {"into_a_directory_of_their_group", k_fido, 0, k_fido, 0750, k_fido, 0600, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    directory_as(dir.file("inbound"), 0, 0, 01777);
    directory_as(dir.file("place"), c.place_owner, c.place_group, c.place_mode);
    const std::string before = c.rewrite ? "LDesc " + x(50) + "\r\nDesc d\r\n" : "Desc d\r\n";
    const std::string target = dir.file("place/T.TIC");
    file_as(target, before, c.file_owner, c.file_mode, group_of(c.file_owner));
    const std::string link = dir.file("inbound/L.TIC");
    link_as(target, link, c.link_owner);
    ToolRun run = run_tool({link});
    if (c.refused.empty()) {
      EXPECT_EQ(run.exit_code, 2) << run.err;
      EXPECT_EQ(read_file(target), "Desc d\r\nLDesc d\r\n");
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.err.find(c.refused), std::string::npos) << run.err;
      EXPECT_EQ(read_file(target), before);
    }
  }
}

// A name with another hard link is followed only when everyone who could
// have made it could write the file it leads to: the owner of its
// directory, the directory's group where it may write there, and everyone
// where anyone may (a sticky bit does not keep anyone from making a name).
// The inbound's owner, or a member of its group, cannot get a file of
// root's changed by linking it into the inbound (which a system without
// protected hard links lets anyone do); nor can anyone by a hard link to a
// symbolic link of root's, which is still root's link.
TEST(Tool, FollowsAHardLinkOnlyWhereAllWhoCouldMakeItCouldWriteTheFile) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give files to other users";
  struct Case {
    const char* name;
    uid_t directory_owner;
    gid_t directory_group;
    mode_t directory_mode;
    uid_t file_owner;
    gid_t file_group;
    mode_t file_mode;
    bool through_a_symbolic_link;  // the name is a hard link to root's link to the file
    bool followed;
  };
  const Case cases[] = {
      {"roots_file_in_the_inbound_owners_directory", k_fido, 0, 0755, 0, k_fido, 0600, false,
       false},
      {"the_inbound_owners_file", k_fido, 0, 0755, k_fido, 0, 0600, false, true},
      {"in_roots_directory", 0, k_fido, 0755, 0, k_fido, 0600, false, true},
      {"in_roots_group_inbound", 0, k_fido_group, 02775, 0, 0, 0600, false, false},
      {"in_roots_group_inbound_to_a_file_the_group_may_write", 0, k_fido_group, 02775, 0,
       k_fido_group, 0660, false, true},
      {"in_a_sticky_spool", 0, 0, 01777, 0, k_fido, 0604, false, false},
      {"in_a_sticky_spool_to_a_file_anyone_may_write", 0, 0, 01777, 0, k_fido, 0666, false, true},
      {"roots_link_in_a_sticky_spool", 0, 0, 01777, 0, k_fido, 0600, true, false},
      {"roots_link_in_roots_directory", 0, k_fido, 0755, 0, k_fido, 0600, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    directory_as(dir.file("inbound"), c.directory_owner, c.directory_group, c.directory_mode);
    const std::string file = dir.file("file.conf");
    file_as(file, "Desc d\r\n", c.file_owner, c.file_mode, c.file_group);
    const std::string path = dir.file("inbound/H.TIC");
    if (c.through_a_symbolic_link) {
      link_as(file, dir.file("localtime"), 0);
      // A hard link to the symbolic link itself, not to what it leads to.
      ASSERT_EQ(::linkat(AT_FDCWD, dir.file("localtime").c_str(), AT_FDCWD, path.c_str(), 0), 0);
    } else {
      ASSERT_EQ(::link(file.c_str(), path.c_str()), 0);
    }
    expect_followed(run_tool({path}), path, file, c.followed, reason::k_foreign_hard_link);
  }
}

// At most 40 links are followed over the whole of a path, wherever they
// stand (in a link's target too), as the system would follow them in one
// path.
TEST(Tool, FollowsAtMostFortyLinksOverTheWholePath) {
  TempDir dir;
  // In x, "l" leads back to x itself, and F.TIC through ten more of them
  // to the ticket: 29 + 1 + 10 links, then one more.
  ASSERT_EQ(::mkdir(dir.file("x").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(".", dir.file("x/l").c_str()), 0);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "l/";
  ASSERT_EQ(::symlink((ten + "T.TIC").c_str(), dir.file("x/F.TIC").c_str()), 0);
  auto through = [](int links) {
    std::string path = "x/";
    for (int i = 0; i < links; ++i) path += "l/";
    return path + "F.TIC";
  };
  struct Case {
    int links;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {40, 2, ""},
      {41, 1, k_usage + "brimtal: " + through(30) + ": Too many levels of symbolic links\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    write_file(dir.file("x/T.TIC"), "Desc d\r\n");
    ToolOptions options;
    options.cwd = dir.path();
    ToolRun run = run_tool({through(c.links - 11)}, options);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
  }
}

// File names in an inbound come from remote systems: the control bytes of
// a name are shown as escapes, in the status line and in the reasons, so
// that a name can neither forge a status line in the batch log nor reach
// the terminal. Every other byte is shown as it is.
TEST(Tool, ShowsTheControlBytesOfANameAsEscapes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"X\r\n[Brimtal v1.1] Z.TIC: LDesc already exists\r\n[Brimtal v1.1] Y.TIC",
       "X\\x0d\\x0a[Brimtal v1.1] Z.TIC: LDesc already exists\\x0d\\x0a[Brimtal v1.1] Y.TIC"},
      {"E\x1b[2J.TIC", "E\\x1b[2J.TIC"},
      {"tab\tdel\x7f.tic", "tab\\x09del\\x7f.tic"},
      // The first and the last control byte, and the first byte that is none.
      {"soh\x01us\x1f sp.tic", "soh\\x01us\\x1f sp.tic"},
      {"S\xc3\xbc\xc3\x9f \\ \x80.tic", "S\xc3\xbc\xc3\x9f \\ \x80.tic"},
      // U+009B and U+0085 in UTF-8; the same bytes in a name that is not
      // UTF-8 are no characters, and are shown as they are.
      {"C\xc2\x9b[J\xc2\x85\xc2\xa0.tic", "C\\xc2\\x9b[J\\xc2\\x85\xc2\xa0.tic"},
      {"\xff\xc2\x9b.tic", "\xff\xc2\x9b.tic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    write_file(dir.file(c.name), "Desc d\r\n");
    ToolOptions options;
    options.cwd = dir.path();
    ToolRun run = run_tool({c.name}, options);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, status(c.shown, k_inserted));
    run = run_tool({"gone " + c.name}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, k_usage + "brimtal: gone " + c.shown + ": No such file or directory\r\n");
  }
}

// /dev/stdin leads through /proc, whose links report a size smaller than
// their target: the ticket behind it is found all the same.
TEST(Tool, FollowsALinkWhoseSizeIsWrong) {
  TempDir dir;
  std::string inner = dir.file(std::string(80, 'd'));
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  std::string path = inner + "/T.TIC";
  write_file(path, "LDesc " + x(50) + "\r\nDesc d\r\n");
  ToolOptions options;
  options.stdin_path = path;
  ToolRun run = run_tool({"/dev/stdin"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, status("/dev/stdin", k_replaced));
  EXPECT_EQ(read_file(path), "Desc d\r\nLDesc d\r\n");
}

// A usage error is reported by exit code 1 even when standard error is a
// pipe whose reader has gone.
TEST(Tool, UsageErrorOnABrokenPipeExitsWithOne) {
  ToolOptions options;
  options.stderr_broken_pipe = true;
  EXPECT_EQ(run_tool({}, options).exit_code, 1);
  EXPECT_EQ(run_tool({"a", "b"}, options).exit_code, 1);
}

// A ticket that cannot be changed is left byte for byte as it was, and the
// run says so: status line, one error line, exit code 1. A file-size limit
// makes the write fail with "File too large", never ends the run.
TEST(Tool, FailedAppendLeavesTicketAsItWas) {
  // The limit on file size applies to the captured output files too, so the
  // tickets are larger than anything the tool prints.
  const std::string head = "Area " + x(200) + "\r\nDesc d\r\n";
  for (const std::string& before : {head + "Crc 1234", head + "\x1a"}) {
    ToolOptions options;
    options.file_size_limit = static_cast<long long>(before.size()) + 4;  // stops part-way
    TicketRun result = run_on(before, options);
    EXPECT_EQ(result.run.exit_code, 1);
    EXPECT_EQ(result.run.out, status("T.TIC", "ticket not changed"));
    EXPECT_EQ(result.run.err, "brimtal: T.TIC: File too large\r\n");
    EXPECT_EQ(result.after, before);
  }
}

TEST(Tool, FailedRewriteLeavesTicketAsItWas) {
  const std::string before = "Area " + x(200) + "\r\nLDesc " + x(50) + "\r\nDesc d\r\n";
  ToolOptions options;
  options.file_size_limit = 100;  // the temporary file cannot be written whole
  TicketRun result = run_on(before, options);
  EXPECT_EQ(result.run.exit_code, 1);
  EXPECT_EQ(result.run.out, status("T.TIC", "Removing LDesc / ticket not changed"));
  EXPECT_EQ(result.run.err, "brimtal: T.TIC: File too large\r\n");
  EXPECT_EQ(result.after, before);
  EXPECT_EQ(result.names, std::vector<std::string>{"T.TIC"});
}

// Standard output that fails before the ticket is touched: nothing changes.
TEST(Tool, StatusLineThatCannotBeginChangesNothing) {
  struct Case {
    const char* name;
    ToolOptions::Stdout kind;
    std::string stdout_path;
    std::string reason;
  };
  const Case cases[] = {
      {"full_device", ToolOptions::Stdout::captured, "/dev/full", "No space left on device"},
      {"closed", ToolOptions::Stdout::closed, "", "Bad file descriptor"},
      {"broken_pipe", ToolOptions::Stdout::broken_pipe, "", "Broken pipe"},
  };
  for (const Case& c : cases) {
    for (const std::string& before : {std::string("Desc d\r\n"), "LDesc " + x(50) + "\r\n"}) {
      SCOPED_TRACE(std::string(c.name) + ": " + before);
      ToolOptions options;
      options.stdout_kind = c.kind;
      options.stdout_path = c.stdout_path;
      TicketRun result = run_on(before, options);
      EXPECT_EQ(result.run.exit_code, 1);
      EXPECT_EQ(result.run.err, "brimtal: standard output: " + c.reason + "\r\n");
      EXPECT_EQ(result.after, before);
    }
  }
}

// Standard output that fails after its first piece: the exit code still
// tells the ticket's state, and standard error names every failure.
TEST(Tool, StatusLineThatCannotEndStillTellsTheTicketsState) {
  // Standard output has room for exactly the status line's first piece.
  const long long limit = 4096;
  const std::string prefix = "[Brimtal v1.1] T.TIC: ";
  const std::string unchangeable = "Area " + x(4080) + "\r\nDesc d\r\n";
  struct Case {
    std::string before;
    int exit_code;
    std::string after;
    std::string err;
  };
  const Case cases[] = {
      {"Desc d\r\n", 2, "Desc d\r\nLDesc d\r\n", "brimtal: standard output: File too large\r\n"},
      {"LDesc " + x(50) + "\r\nDesc d\r\n", 2, "Desc d\r\nLDesc d\r\n",
       "brimtal: standard output: File too large\r\n"},
      {unchangeable, 1, unchangeable,
       "brimtal: T.TIC: File too large\r\nbrimtal: standard output: File too large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 20));
    TempDir capture;
    std::string out = capture.file("out");
    write_file(out, std::string(static_cast<std::size_t>(limit) - prefix.size(), '.'));
    ToolOptions options;
    options.stdout_path = out;
    options.file_size_limit = limit;
    TicketRun result = run_on(c.before, options);
    EXPECT_EQ(result.run.exit_code, c.exit_code);
    EXPECT_EQ(result.run.err, c.err);
    EXPECT_EQ(result.after, c.after);
    EXPECT_EQ(read_file(out).substr(static_cast<std::size_t>(limit) - prefix.size()), prefix);
  }
}

// A ticket the caller may not write is never changed, though its directory
// would let a rename replace it; an acceptable one is still accepted. A
// rewrite in a directory the caller may not write says so.
TEST(Tool, TicketOrDirectoryTheCallerMayNotWrite) {
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string before;
    mode_t ticket_mode;
    mode_t directory_mode;
    int exit_code;
    std::string ending;
    std::string err;
  };
  const std::string rewrite = "LDesc " + x(50) + "\r\nDesc d\r\n";
  const Case cases[] = {
      {"append", "Desc d\r\n", 0644, 0777, 1, "ticket not changed",
       "brimtal: T.TIC: Permission denied\r\n"},
      {"rewrite", rewrite, 0644, 0777, 1, "Removing LDesc / ticket not changed",
       "brimtal: T.TIC: Permission denied\r\n"},
      {"acceptable", "LDesc d\r\n", 0644, 0777, 0, "LDesc already exists", ""},
      {"rewrite_in_closed_directory", rewrite, 0666, 0755, 1, "Removing LDesc / ticket not changed",
       "brimtal: T.TIC: cannot create a temporary file in the ticket's directory: Permission "
       "denied\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, c.before);
    // Run as root, the tool runs as another user, whom the bits for others
    // concern; without root the caller owns the ticket and its directory,
    // so the owner's bits are set to what others would get.
    auto for_caller = [](mode_t mode) {
      return ::getuid() == 0 ? mode : ((mode & 07) << 6) | (mode & 077);
    };
    mode_t ticket_mode = for_caller(c.ticket_mode);
    mode_t directory_mode = for_caller(c.directory_mode);
    ASSERT_EQ(::chmod(path.c_str(), ticket_mode), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), directory_mode), 0);
    ToolOptions options;
    options.cwd = dir.path();
    options.as_other_user = true;
    ToolRun run = run_tool({"T.TIC"}, options);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, status("T.TIC", c.ending));
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(path), c.before);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
  }
}

// A directory whose absolute path is longer than the system's limit on a
// path: the tool works there as anywhere else, and so does a path given to
// it that is longer than that limit, since it is walked one name at a time.
TEST(Tool, RewritesInADeepDirectory) {
  TempDir dir;
  const std::string level(200, 'd');
  const int levels = 25;  // 5,000 bytes and more
  std::string relative;
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdir(level.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(level.c_str()), 0);
    relative += level + "/";
  }
  const std::string ticket = "LDesc " + x(50) + "\r\nDesc deep\r\n";
  write_file("T.TIC", ticket);
  ToolRun inside = run_tool({"T.TIC"});
  std::string after_inside = read_file("T.TIC");
  write_file("T.TIC", ticket);
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun from_the_top = run_tool({relative + "T.TIC"}, options);
  std::string after_from_the_top = read_file("T.TIC");
  // Taken down from the inside, since the whole path is too long to name.
  ::unlink("T.TIC");
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(level.c_str()), 0);
  }
  ASSERT_EQ(::chdir(here), 0);
  for (const ToolRun& run : {inside, from_the_top}) {
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 2);
  }
  EXPECT_EQ(after_inside, "Desc deep\r\nLDesc deep\r\n");
  EXPECT_EQ(after_from_the_top, "Desc deep\r\nLDesc deep\r\n");
}

// Whether the process has ended; it is left to be collected.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// Waits until `path` holds at least `bytes`, or the process has ended.
bool wait_for_output(pid_t pid, const std::string& path, const std::string& bytes) {
  for (;;) {
    if (read_file(path).size() >= bytes.size()) return true;
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A second run on a ticket waits for the first and then sees what the first
// did: an appended long description, or a ticket replaced by a rewrite.
TEST(Tool, WaitsForAnotherRunOnTheSameTicket) {
  const std::string before = "Desc d\r\n";
  struct Case {
    const char* name;
    bool replaced;        // the holder renames a new ticket over the old one
    std::string written;  // what the holder leaves in the ticket
    int exit_code;
    std::string ending;
    std::string after;
  };
  const Case cases[] = {
      {"appended_ldesc", false, "Desc d\r\nLDesc d\r\n", 0, k_exists, "Desc d\r\nLDesc d\r\n"},
      {"replaced", true, "Desc d\r\nLDesc d\r\n", 0, k_exists, "Desc d\r\nLDesc d\r\n"},
      // The ticket as the holder left it is the one the run reads and
      // changes: the holder's line is no change during the run.
      {"appended_another_line", false, "Desc d\r\nSeenby 2:5020/1\r\n", 2, k_inserted,
       "Desc d\r\nSeenby 2:5020/1\r\nLDesc d\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, before);
    int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // the other run
    TempDir capture;
    ToolOptions options;
    std::string out = capture.file("out");
    write_file(out, "");
    pid_t pid = start_tool({path}, options, out, capture.file("err"));
    // The status line begins before the lock is taken: once it is there, the
    // run waits for the lock, and cannot have gone past it.
    ASSERT_TRUE(wait_for_output(pid, out, "[Brimtal v1.1] " + path + ": "));
    EXPECT_FALSE(has_ended(pid)) << "the run did not wait";
    if (c.replaced) {
      write_file(dir.file("new.tmp"), c.written);
      ASSERT_EQ(::rename(dir.file("new.tmp").c_str(), path.c_str()), 0);
    } else {
      write_file(path, c.written);
    }
    ::close(held);
    EXPECT_EQ(wait_tool(pid), c.exit_code) << read_file(capture.file("err"));
    EXPECT_EQ(read_file(out), status(path, c.ending));
    EXPECT_EQ(read_file(path), c.after);
  }
}

#ifdef __linux__
// Whether the process has a handler for `sig` (SigCgt in its status).
bool catches(pid_t pid, int sig) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  unsigned long long caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (caught >> (sig - 1)) & 1;
}

// The wait for a lock is woken by a timer's SIGALRM: one that comes from
// elsewhere during the wait takes its usual effect all the same, once the
// wait is over. (This build of the tool waits half a second.)
TEST(Tool, AnAlarmDuringTheLockWaitTakesItsEffect) {
  if (k_emulated) GTEST_SKIP() << "under an emulator, the emulator catches every signal itself";
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "Desc d\r\n");
  int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  TempDir capture;
  ToolOptions options;
  options.program = BRIMTAL_QUICK_LOCK_EXE;
  pid_t pid = start_tool({path}, options, capture.file("out"), capture.file("err"));
  // The run catches SIGALRM only while it waits for the lock.
  while (!catches(pid, SIGALRM) && !has_ended(pid)) std::this_thread::yield();
  ::kill(pid, SIGALRM);
  EXPECT_EQ(wait_tool(pid), 128 + SIGALRM);
  ::close(held);
  EXPECT_EQ(read_file(path), "Desc d\r\n");
}
#endif

// A lock that another program holds for longer than a run waits leaves the
// ticket as it is, and the batch loop goes on. (This build of the tool waits
// half a second.)
TEST(Tool, GivesUpOnALockHeldTooLong) {
  for (const std::string& before : {std::string("Desc d\r\n"), "LDesc " + x(50) + "\r\n"}) {
    SCOPED_TRACE(before);
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, before);
    int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // needs no more than read access
    ToolOptions options;
    options.program = BRIMTAL_QUICK_LOCK_EXE;
    ToolRun run = run_tool({path}, options);
    ::close(held);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, status(path, "ticket not changed"));
    EXPECT_EQ(run.err, "brimtal: " + path + ": the ticket is locked by another program\r\n");
    EXPECT_EQ(read_file(path), before);
  }
}

// Starts a process that takes hold of the ticket by `hold`, which writes a
// byte to `ready` once it holds it and does not return while it does; waits
// for that byte ('\0' in `said` when the holder gave up first). A holder
// that returns ends with exit 1.
pid_t start_holder(const std::function<void(int ready)>& hold, char* said) {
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
// A link the system makes on /proc names its file as the process sees it,
// perhaps in a mount namespace of its own: such a link is followed by the
// kernel, never by its text. The root and the working directory of a
// process in its own namespace lead into that namespace; a link to a file
// whose text leads to another file here is refused.
TEST(Tool, FollowsTheSystemsLinksByTheirHandle) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace";
  TempDir dir;
  const std::string inner = dir.file("inbound");
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  write_file(inner + "/T.TIC", "Desc here\r\n");
  constexpr int k_held_fd = 100;
  char ready = 0;
  pid_t holder = start_holder(
      [&](int ready_fd) {
        // A namespace of its own, where a tmpfs lies over the inbound, with
        // a ticket of the same name in it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", inner.c_str(), "tmpfs", 0, nullptr) != 0) {
          return;
        }
        int fd = ::open((inner + "/T.TIC").c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ::write(fd, "Desc there\r\n", 12) != 12 || ::dup2(fd, k_held_fd) < 0 ||
            ::chdir(inner.c_str()) != 0) {
          return;
        }
        (void)!::write(ready_fd, "y", 1);
        ::pause();
      },
      &ready);
  if (ready != 'y') {
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "no mount namespace to be had here";
  }
  const std::string proc = "/proc/" + std::to_string(holder);
  const std::string there = proc + "/root" + inner + "/T.TIC";
  struct Case {
    std::string path;
    bool followed;
  };
  const Case cases[] = {
      {proc + "/fd/" + std::to_string(k_held_fd), false},
      {there, true},
      {proc + "/cwd/T.TIC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    write_file(there, "Desc there\r\n");
    ToolRun run = run_tool({c.path});
    if (c.followed) {
      EXPECT_EQ(run.exit_code, 2) << run.err;
      EXPECT_EQ(read_file(there), "Desc there\r\nLDesc there\r\n");
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, k_usage + "brimtal: " + c.path + ": " +
                             std::string(reason::k_system_link) + "\r\n");
      EXPECT_EQ(read_file(there), "Desc there\r\n");
    }
    EXPECT_EQ(read_file(inner + "/T.TIC"), "Desc here\r\n");
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}
#endif

// A holder that frees its lock only for moments, as a program that takes it
// for every ticket of a batch in turn does, cannot starve a waiting run: the
// wait is woken as soon as the lock is free, not polled. (This build of the
// tool waits half a second; the holder frees the lock for a millisecond
// every tenth of a second.)
TEST(Tool, GetsALockThatIsFreeOnlyForMoments) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "Desc d\r\n");
  char locked = 0;
  pid_t holder = start_holder(
      [&](int ready) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return;
        (void)!::write(ready, "y", 1);
        for (;;) {
          ::usleep(100000);
          ::flock(fd, LOCK_UN);
          ::usleep(1000);
          ::flock(fd, LOCK_EX);
        }
      },
      &locked);
  ASSERT_EQ(locked, 'y');
  ToolOptions options;
  options.program = BRIMTAL_QUICK_LOCK_EXE;
  ToolRun run = run_tool({path}, options);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(read_file(path), "Desc d\r\nLDesc d\r\n");
}

#ifdef __linux__
// A lease another program holds on the ticket, as Samba's oplocks and the
// NFS server's delegations are: a read lease keeps the ticket from being
// opened for writing, a write lease from being opened at all. The run asks
// for it to be given up and goes on once it is, within the time it waits
// for a lock; a holder that never gives it up (until the system breaks it,
// 45 s later by default) leaves the ticket as it is once that time is over.
// (The quick build of the tool waits half a second.)
TEST(Tool, WaitsForALeaseToBeGivenUp) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int lease;
    milliseconds kept;  // how long it is kept once the run asks; negative: for ever
  };
  const Case cases[] = {
      {"read lease, given up at once", F_RDLCK, milliseconds{0}},
      {"write lease, kept 0.3 s", F_WRLCK, milliseconds{300}},
      {"read lease, never given up", F_RDLCK, milliseconds{-1}},
      {"write lease, never given up", F_WRLCK, milliseconds{-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, "Desc d\r\n");
    char leased = 0;
    pid_t holder = start_holder(
        [&](int ready) {
          // The lease's owner is told to give it up by SIGIO, waited for here.
          sigset_t told;
          sigemptyset(&told);
          sigaddset(&told, SIGIO);
          ::sigprocmask(SIG_BLOCK, &told, nullptr);
          int fd = ::open(path.c_str(), (c.lease == F_RDLCK ? O_RDONLY : O_RDWR) | O_CLOEXEC);
          if (fd < 0 || ::fcntl(fd, F_SETLEASE, c.lease) != 0) return;
          (void)!::write(ready, "y", 1);
          struct timespec limit = {60, 0};
          ::sigtimedwait(&told, nullptr, &limit);
          if (c.kept.count() < 0) ::pause();
          std::this_thread::sleep_for(c.kept);
          ::fcntl(fd, F_SETLEASE, F_UNLCK);
          ::_exit(0);
        },
        &leased);
    if (leased != 'y') {
      ::waitpid(holder, nullptr, 0);
      GTEST_SKIP() << "no lease to be had here";
    }
    ToolOptions options;
    if (c.kept.count() < 0) options.program = BRIMTAL_QUICK_LOCK_EXE;
    auto start = std::chrono::steady_clock::now();
    ToolRun run = run_tool({path}, options);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.kept.count() < 0) ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    if (c.kept.count() >= 0) {
      EXPECT_EQ(run.exit_code, 2) << run.err;
      EXPECT_EQ(read_file(path), "Desc d\r\nLDesc d\r\n");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lease was never broken";
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.err.find(reason::k_locked), std::string::npos) << run.err;
      EXPECT_EQ(read_file(path), "Desc d\r\n");
      // Far less than the system's own time to break a lease.
      EXPECT_LT(took, std::chrono::seconds{20});
    }
  }
}
#endif

// A directory the caller may enter and create files in but not read (a
// drop box): a rewrite there is made durable without reading the
// directory, and succeeds without a word.
TEST(Tool, RewritesInADirectoryItMayNotRead) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string inbound = dir.file("inbound");
  ASSERT_EQ(::mkdir(inbound.c_str(), 0755), 0);
  ASSERT_EQ(::chown(inbound.c_str(), 0, k_fido), 0);
  ASSERT_EQ(::chmod(inbound.c_str(), 02730), 0);
  // In the group the other user's new files get, so that they may give it.
  file_as(inbound + "/T.TIC", "LDesc " + x(50) + "\r\nDesc d\r\n", k_fido, 0644, k_fido);
  ToolOptions options;
  options.cwd = inbound;
  options.as_other_user = true;
  ToolRun run = run_tool({"T.TIC"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, status("T.TIC", k_replaced));
  EXPECT_EQ(read_file(inbound + "/T.TIC"), "Desc d\r\nLDesc d\r\n");
}

#ifdef __linux__
// The events inotify reports for the names in a directory while `action`
// runs: one "EVENT NAME" string each.
std::vector<std::string> directory_events(const std::string& directory, std::uint32_t mask,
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

// A ticket that needs no change is only read: nothing watching the inbound
// sees it written, and a watcher that starts the batch is not started again.
TEST(Tool, OnlyReadsATicketItLeavesAsItWas) {
  TempDir dir;
  write_file(dir.file("T.TIC"), "Desc d\r\nLDesc d\r\n");
  ToolRun run;
  auto events = directory_events(dir.path(), IN_CLOSE_WRITE | IN_MODIFY,
                                 [&] { run = run_tool({dir.file("T.TIC")}); });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(events, std::vector<std::string>{});
}

// Whatever is not a regular file, reached directly or through a link named
// like a ticket, is never opened: no serial line raised, no watchdog armed.
TEST(Tool, NeverOpensWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("line").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("line", dir.file("MODEM.TIC").c_str()), 0);
  for (const char* name : {"line", "MODEM.TIC"}) {
    SCOPED_TRACE(name);
    ToolRun run;
    auto events = directory_events(dir.path(), IN_OPEN, [&] { run = run_tool({dir.file(name)}); });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, k_usage + "brimtal: " + dir.file(name) + ": not a regular file\r\n");
    EXPECT_EQ(events, std::vector<std::string>{});
  }
}
#endif

// Two runs started together on one ticket: exactly one long description.
TEST(Tool, TwoRunsAtOnceWriteOneLongDescription) {
  for (const std::string& before :
       {std::string("Area A\r\nDesc d\r\n"), "LDesc " + x(50) + "\r\nDesc d\r\n"}) {
    SCOPED_TRACE(before);
    for (int round = 0; round < 100; ++round) {
      TempDir dir;
      std::string path = dir.file("T.TIC");
      write_file(path, before);
      TempDir capture;
      pid_t first = start_tool({path}, {}, capture.file("out1"), capture.file("err1"));
      pid_t second = start_tool({path}, {}, capture.file("out2"), capture.file("err2"));
      int codes = wait_tool(first) + wait_tool(second);
      ASSERT_EQ(codes, 2) << "round " << round;  // one run exits 2, the other 0
      std::string after = read_file(path);
      ASSERT_EQ(after.find("LDesc d\r\n"), after.rfind("LDesc d\r\n")) << after;
      ASSERT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
    }
  }
}

// Whether a run got as far as the tool's own code: 126 and 127 say that
// the program could not be started or its libraries not be loaded.
bool started(int exit_code) { return exit_code != 126 && exit_code != 127; }

// Whatever memory a run is given, it ends cleanly: with the ticket changed,
// or unchanged and "out of memory" said, never by an uncaught exception, and
// never leaving a temporary file. The limits just above the least the
// program starts with matter most (there the C++ runtime may have had no
// memory for its own emergency pool), so they are tried 4 KiB apart; from
// there on, every 128 KiB up to 32 MiB.
TEST(Tool, OutOfMemoryChangesNothing) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers' runtime needs far more address space";
  if (k_emulated) GTEST_SKIP() << "under an emulator, the limit holds the emulator, not the tool";
  struct Case {
    std::string before;
    std::string after;
    std::string not_changed;
  };
  // Tickets of 100 KB, read and written through buffers large enough that
  // the change needs memory of its own, beyond what the scan took: a
  // typical ticket's change needs too little for a limit to fall between.
  const std::string area = "Area " + x(100000) + "\r\n";
  const Case cases[] = {
      {area + "Desc d\r\n", area + "Desc d\r\nLDesc d\r\n", "ticket not changed"},
      {"LDesc " + x(50) + "\r\n" + area + "Desc d\r\n", area + "Desc d\r\nLDesc d\r\n",
       "Removing LDesc / ticket not changed"},
  };
  constexpr long long k_page = 4 << 10;
  constexpr long long k_fine_span = 1 << 20;
  constexpr long long k_coarse_step = 128 << 10;
  constexpr long long k_most = 32 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.not_changed);
    auto run_with = [&](long long limit) {
      ToolOptions options;
      options.address_space_limit = limit;
      return run_on(c.before, options);
    };
    // The least limit, to a page, that the program starts with.
    long long low = 0;
    long long high = k_most;
    ASSERT_TRUE(started(run_with(high).run.exit_code));
    while (high - low > k_page) {
      long long middle = (low + high) / 2 / k_page * k_page;
      (started(run_with(middle).run.exit_code) ? high : low) = middle;
    }
    int out_of_memory = 0;
    int out_of_memory_in_the_change = 0;  // ended by the change's own status
    int changed = 0;
    for (long long limit = high; limit <= k_most;
         limit += limit < high + k_fine_span ? k_page : k_coarse_step) {
      SCOPED_TRACE(limit);
      TicketRun result = run_with(limit);
      EXPECT_EQ(result.names, std::vector<std::string>{"T.TIC"});
      if (result.run.exit_code == 2) {
        ++changed;
        EXPECT_EQ(result.after, c.after);
      } else if (result.run.exit_code == 1) {
        ++out_of_memory;
        EXPECT_EQ(result.after, c.before);
        if (result.run.out.empty()) {
          // Not even the run's reserve could be had: nothing was begun.
          EXPECT_EQ(result.run.err, "brimtal: out of memory\r\n");
          continue;
        }
        // Before the decision to rewrite, the scan alone may run out.
        EXPECT_TRUE(result.run.out == status("T.TIC", c.not_changed) ||
                    result.run.out == status("T.TIC", "ticket not changed"))
            << result.run.out;
        if (result.run.out == status("T.TIC", c.not_changed)) ++out_of_memory_in_the_change;
        EXPECT_EQ(result.run.err, "brimtal: T.TIC: out of memory\r\n");
      } else {
        // Too little to start the program at all: a limit this close to
        // the least one may fail the loader again.
        EXPECT_FALSE(started(result.run.exit_code))
            << result.run.exit_code << ": " << result.run.err;
        EXPECT_EQ(result.after, c.before);
      }
    }
    EXPECT_GT(out_of_memory, 0);
    EXPECT_GT(out_of_memory_in_the_change, 0);
    EXPECT_GT(changed, 0);
  }
}

#ifdef BRIMTAL_TEST_SHIM
// Once the ticket is changed, nothing allocates memory: a run that could
// get none from then on, and whose sync of the directory fails too, still
// says that the ticket holds its new bytes, and why the directory was not
// synced.
TEST(Tool, AllocatesNothingOnceTheTicketIsChanged) {
  struct Case {
    const char* name;
    std::string before;
    std::string ending;
    std::string err;
  };
  const Case cases[] = {
      {"append", "Desc d\r\n", k_inserted, ""},
      {"rewrite", "LDesc " + x(50) + "\r\nDesc d\r\n", k_replaced,
       "brimtal: T.TIC: the ticket was replaced, but its directory could not be synced: "
       "Input/output error\r\n"},
      {"replacement_of_a_ticket_ending_in_ctrl_z", "Desc d\r\n\x1a", k_inserted,
       "brimtal: T.TIC: the ticket was replaced, but its directory could not be synced: "
       "Input/output error\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOptions options;
    options.shim = "no-memory-after-change";
    TicketRun result = run_on(c.before, options);
    EXPECT_EQ(result.run.exit_code, 2);
    EXPECT_EQ(result.run.out, status("T.TIC", c.ending));
    EXPECT_EQ(result.run.err, c.err);
    EXPECT_EQ(result.after, "Desc d\r\nLDesc d\r\n");
  }
}

// An append whose sync fails takes back exactly the bytes it wrote, also
// when it wrote them a few at a time, and also when no memory is left once
// they are written.
TEST(Tool, FailedAppendSyncTakesBackItsOwnBytes) {
  for (const char* shim : {"append-sync-fails", "short-appends-sync-fails"}) {
    SCOPED_TRACE(shim);
    ToolOptions options;
    options.shim = shim;
    TicketRun result = run_on("Desc d\r\n", options);
    EXPECT_EQ(result.run.exit_code, 1);
    EXPECT_EQ(result.run.out, status("T.TIC", "ticket not changed"));
    EXPECT_EQ(result.run.err, "brimtal: T.TIC: Input/output error\r\n");
    EXPECT_EQ(result.after, "Desc d\r\n");
  }
}

// A real fault of the process during a rewrite (a bug, not a signal another
// process sent) ends it at once, but not before its temporary file is gone.
// abort() sends its signal to the process itself, which must not count as
// a stop sent from outside.
TEST(Tool, FaultDuringARewriteLeavesNoTemporaryFile) {
  const std::string before = "LDesc " + x(50) + "\r\nDesc d\r\n";
  for (auto [shim, sig] : {std::pair{"fault-at-sync", SIGSEGV}, {"abort-at-sync", SIGABRT}}) {
    SCOPED_TRACE(shim);
    ToolOptions options;
    options.shim = shim;
    TicketRun result = run_on(before, options);
    EXPECT_EQ(result.run.exit_code, 128 + sig);
    EXPECT_EQ(result.after, before);
    EXPECT_EQ(result.names, std::vector<std::string>{"T.TIC"});
  }
}
#endif

// The last `size` bytes of a file, read through 64-bit offsets.
std::string read_tail(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot open " + path;
  struct stat st {};
  std::string tail(size, '\0');
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(size) &&
            ::pread(fd, tail.data(), size, st.st_size - static_cast<off_t>(size)) ==
                static_cast<ssize_t>(size);
  ::close(fd);
  return ok ? tail : "cannot read " + path;
}

// File offsets past 4 GiB and times past 2038 fit in every build, the
// 32-bit ones too: a ticket holding either gets its LDesc line like any
// other.
TEST(Tool, ChangesTicketsPastFourGiBAndAfter2038) {
  constexpr std::int64_t k_four_gib = std::int64_t{1} << 32;
  struct Case {
    const char* name;
    std::int64_t path_line_end;  // where the Path line ends: past a hole when large
    std::int64_t modified;       // seconds since 1970; 0 for now
  };
  const Case cases[] = {
      {"sparse, 4 GiB and more", k_four_gib + 4096, 0},
      {"last written in 2040", 0, 2208988800},
  };
  const std::string head = "Area A\r\nDesc big file\r\nPath 2:5020/1";
  const std::string end = "\r\nCrc 1\r\n";
  const std::string ldesc = "LDesc big file\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("T.TIC");
    write_file(path, head);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::int64_t line_end =
        c.path_line_end > 0 ? c.path_line_end : static_cast<std::int64_t>(head.size());
    const auto at = static_cast<off_t>(line_end);
    ASSERT_EQ(static_cast<std::int64_t>(at), line_end) << "file offsets of 32 bits";
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), at), static_cast<ssize_t>(end.size()));
    if (c.modified != 0) {
      struct timespec times[2] = {};
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(c.modified);
      ASSERT_EQ(static_cast<std::int64_t>(times[0].tv_sec), c.modified) << "times of 32 bits";
      ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::close(fd), 0);
    const std::int64_t size = line_end + static_cast<std::int64_t>(end.size());

    ToolOptions options;
    options.cwd = dir.path();
    ToolRun run = run_tool({"T.TIC"}, options);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, status("T.TIC", k_inserted));
    EXPECT_EQ(run.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::int64_t>(st.st_size),
              size + static_cast<std::int64_t>(ldesc.size()));
    EXPECT_EQ(read_tail(path, end.size() + ldesc.size()), end + ldesc);
  }
}

// A large ticket whose rewrite takes a while.
struct LargeRewrite {
  LargeRewrite() {
    std::string body;
    for (int i = 0; i < 400000; ++i) body += "Path 2:5020/1042 1797422400 Wed Dec 16 2026 UTC\r\n";
    before = "LDesc " + x(50) + "\r\n" + body;
    after = body + "LDesc " + x(45) + "\r\nLDesc xxxxx\r\n";
  }
  std::string before;
  std::string after;
};

// Starts a rewrite of `before` in `dir` and sends `sig` once its temporary
// file exists; returns the exit code, or 128 + the signal that ended it.
int signal_rewrite(const TempDir& dir, const std::string& before, int sig, const ToolOptions& base,
                   std::string* out) {
  write_file(dir.file("T.TIC"), before);
  TempDir capture;
  ToolOptions options = base;
  options.cwd = dir.path();
  pid_t pid = start_tool({"T.TIC"}, options, capture.file("out"), capture.file("err"));
  for (int tries = 0; tries < 10000 && dir.names().size() < 2; ++tries) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::kill(pid, sig);
  int exit_code = wait_tool(pid);
  *out = read_file(capture.file("out"));
  return exit_code;
}

// A rewrite stopped by a signal from outside ends by that signal, but only
// once it has removed its temporary file and completed its status line:
// the ticket then holds its old bytes, or, when the signal came after the
// rename, its complete new bytes.
TEST(Tool, StoppedRewriteLeavesNoTemporaryFile) {
  const LargeRewrite ticket;
  int stopped = 0;
  // 32 and 33 are the two that the C library keeps for itself and will not
  // block; the fault signals are sent by another process here, as a
  // service manager's watchdog sends SIGABRT.
  std::vector<int> signals = {SIGHUP,   SIGINT,       SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1,
                              SIGUSR2,  SIGXCPU,      SIGPROF, SIGPOLL, SIGVTALRM, SIGRTMIN,
                              SIGRTMAX, SIGRTMIN + 3, 32,      33,      SIGABRT,   SIGSEGV,
                              SIGBUS,   SIGILL,       SIGFPE,  SIGTRAP, SIGSYS};
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    TempDir dir;
    std::string out;
    int exit_code = signal_rewrite(dir, ticket.before, sig, {}, &out);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
    std::string now = read_file(dir.file("T.TIC"));
    if (exit_code == 128 + sig) {
      ++stopped;
      if (now == ticket.before) {
        EXPECT_EQ(out, status("T.TIC", "Removing LDesc / ticket not changed"));
      } else {
        EXPECT_TRUE(now == ticket.after);
        EXPECT_EQ(out, status("T.TIC", k_replaced));
      }
    } else {
      // The run had already finished when the signal came.
      EXPECT_EQ(exit_code, 2);
      EXPECT_TRUE(now == ticket.after);
    }
  }
  EXPECT_GT(stopped, 0);
}

// A signal the caller blocked, and left pending, is the caller's: it never
// stops a run, which leaves it as it found it, blocked and pending.
TEST(Tool, SignalTheCallerBlockedDoesNotStopARewrite) {
  ToolOptions options;
  options.blocked_pending_signal = SIGTERM;
  TicketRun result = run_on("LDesc " + x(50) + "\r\nDesc d\r\n", options);
  EXPECT_EQ(result.run.exit_code, 2);
  EXPECT_EQ(result.run.out, status("T.TIC", k_replaced));
  EXPECT_EQ(result.after, "Desc d\r\nLDesc d\r\n");
}

// A signal the caller set to ignored, as nohup does with SIGHUP, never
// stops a run.
TEST(Tool, IgnoredSignalDoesNotStopARewrite) {
  const LargeRewrite ticket;
  TempDir dir;
  ToolOptions options;
  options.ignored_signals = {SIGHUP};
  std::string out;
  EXPECT_EQ(signal_rewrite(dir, ticket.before, SIGHUP, options, &out), 2);
  EXPECT_EQ(out, status("T.TIC", k_replaced));
  EXPECT_TRUE(read_file(dir.file("T.TIC")) == ticket.after);
}

}  // namespace
}  // namespace brimtal
