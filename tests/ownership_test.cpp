// Owners, groups, modes and attributes: what a run as root or as another
// user may change, and what a rewritten ticket keeps.
#include "tool_posix.h"

namespace brimtal {
namespace {

using namespace testing;

// Run as root, the tool keeps a ticket that belongs to someone else theirs,
// set-user-ID and set-group-ID bits included, which giving a file away
// clears.
TEST(Ownership, RewriteKeepsTheTicketsModeAndOwner) {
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
TEST(Ownership, RewriteByAnotherUserKeepsOwnerAndGroupOrChangesNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  const std::string& rewrite = k_wide_ldesc;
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
      {"owner_rewrites", rewrite, 65534, 65534, 2, k_rewrapped, ""},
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
TEST(Ownership, RewriteLeavesOutAttributesTheCallerMayNotSet) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give the ticket file capabilities";
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  std::string path = dir.file("T.TIC");
  write_file(path, k_wide_ldesc);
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
  EXPECT_EQ(read_file(path), k_rewrapped);
}

// A ticket the caller may not write is never changed, though its directory
// would let a rename replace it; an acceptable one is still accepted. A
// rewrite in a directory the caller may not write says so.
TEST(Ownership, TicketOrDirectoryTheCallerMayNotWrite) {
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

// A directory the caller may enter and create files in but not read (a
// drop box): a rewrite there is made durable without reading the
// directory, and succeeds without a word.
TEST(Ownership, RewritesInADirectoryItMayNotRead) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  std::string why;
  if (!other_user_can_run(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string inbound = dir.file("inbound");
  ASSERT_EQ(::mkdir(inbound.c_str(), 0755), 0);
  ASSERT_EQ(::chown(inbound.c_str(), 0, k_fido), 0);
  ASSERT_EQ(::chmod(inbound.c_str(), 02730), 0);
  // In the group the other user's new files get, so that they may give it.
  file_as(inbound + "/T.TIC", k_wide_ldesc, k_fido, 0644, k_fido);
  ToolOptions options;
  options.cwd = inbound;
  options.as_other_user = true;
  ToolRun run = run_tool({"T.TIC"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, status("T.TIC", k_replaced));
  EXPECT_EQ(read_file(inbound + "/T.TIC"), k_rewrapped);
}

}  // namespace
}  // namespace brimtal
