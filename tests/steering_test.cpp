// Who may steer a run: the links on a ticket's path, its hard links and the
// links the system makes are followed only where whoever could have put
// them there could have made the same change.
#include "tool_posix.h"
#include "zip_archive.h"

namespace brimtal {
namespace {

using namespace testing;

// A symbolic link anywhere on the ticket's path that is not the caller's is
// followed only when its owner could write the file the path leads to, so
// that no one who could plant it steers a run as root to a file they may
// not write themselves: not a stranger, and not the inbound's owner either.
TEST(Steering, FollowsALinkOnlyWhereItsOwnerCouldWriteTheTicket) {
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
TEST(Steering, FollowsTheLinksOnTheWayByTheSameRules) {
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
TEST(Steering, FollowsALinkOnlyWhereItsOwnerCouldReachTheTicket) {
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
    // The place lies in the inbound, and the link leads there by a relative
    // path: the place is the first directory entered after the link.
    bool beside_the_link = false;
  };
  const Case cases[] = {
      {"a_file_anyone_may_write_behind_a_closed_directory", k_stranger, 0, k_fido, 0700, 0, 0666,
       false, reason::k_foreign_link},
      {"a_file_anyone_may_write_behind_the_first_directory_after_the_link_closed", k_stranger, 0,
       k_fido, 0700, 0, 0666, false, reason::k_foreign_link, true},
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
    const std::string place = c.beside_the_link ? "inbound/place" : "place";
    directory_as(dir.file(place), c.place_owner, c.place_group, c.place_mode);
    const std::string before = c.rewrite ? k_wide_ldesc : "Desc d\r\n";
    const std::string target = dir.file(place + "/T.TIC");
    file_as(target, before, c.file_owner, c.file_mode, group_of(c.file_owner));
    const std::string link = dir.file("inbound/L.TIC");
    link_as(c.beside_the_link ? "place/T.TIC" : target, link, c.link_owner);
    expect_changed_unless(run_tool({link}), target, before, c.refused);
  }
}

// The access control lists of the file and the directories on the way
// count as the system counts them: an entry of the link owner's own, or
// the mask, denies what the mode allows and allows what it denies, for the
// file, for each directory entered after the link, and for the directory a
// rewrite makes its new file in.
TEST(Steering, FollowsALinkOnlyWhereItsOwnersAccessListAllows) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give links and files to other users";
  const unsigned stranger = k_stranger;
  struct Case {
    const char* name;
    mode_t place_mode;
    std::string place_acl;  // empty: none
    mode_t file_mode;
    std::string file_acl;
    bool rewrite;
    std::string_view refused;  // the reason, or empty where followed
  };
  const Case cases[] = {
      {"a file anyone may write but them", 0755, "", 0666, acl_naming(stranger, {6, 4, 6, 6, 6}),
       false, reason::k_foreign_link},
      {"a file anyone may write in a directory closed to them", 0755,
       acl_naming(stranger, {7, 0, 5, 5, 5}), 0666, "", false, reason::k_foreign_link},
      {"a file only they and root may write",
       0755,
       "",
       0640,
       acl_naming(stranger, {6, 6, 4, 6, 0}),
       false,
       {}},
      {"a file the mask closes to them", 0755, "", 0646, acl_naming(stranger, {6, 6, 4, 4, 6}),
       false, reason::k_foreign_link},
      {"a rewrite in a directory anyone may write but them", 0777,
       acl_naming(stranger, {7, 5, 7, 7, 7}), 0666, "", true, reason::k_foreign_link_directory},
      {"a rewrite in a directory they may write by their entry",
       0755,
       acl_naming(stranger, {7, 7, 5, 7, 5}),
       0666,
       "",
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    directory_as(dir.file("inbound"), 0, 0, 01777);
    directory_as(dir.file("place"), 0, k_fido, c.place_mode);
    if (!c.place_acl.empty() && !set_acl(dir.file("place"), c.place_acl)) {
      GTEST_SKIP() << "no access control lists here";
    }
    const std::string before = c.rewrite ? k_wide_ldesc : "Desc d\r\n";
    const std::string target = dir.file("place/T.TIC");
    file_as(target, before, 0, c.file_mode, k_fido);
    if (!c.file_acl.empty() && !set_acl(target, c.file_acl)) {
      GTEST_SKIP() << "no access control lists here";
    }
    const std::string link = dir.file("inbound/L.TIC");
    link_as(target, link, k_stranger);
    expect_changed_unless(run_tool({link}), target, before, c.refused);
  }
}

#ifdef BRIMTAL_TEST_SHIM
// Access rules the tool does not judge (an NFSv4 list, which the server
// enforces, and which may deny what the mode allows) keep a link of
// another user's from being followed. (A shim makes every file seem to
// have one.)
TEST(Steering, FollowsNoLinkWhereAccessRulesCannotBeJudged) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give links and files to other users";
  TempDir dir;
  directory_as(dir.file("inbound"), 0, 0, 01777);
  const std::string target = dir.file("anyones.tic");
  file_as(target, "Desc d\r\n", 0, 0666, k_fido);
  const std::string link = dir.file("inbound/L.TIC");
  link_as(target, link, k_stranger);
  ToolOptions options;
  options.shim = "nfs4-acl";
  expect_followed(run_tool({link}, options), link, target, false, reason::k_unjudged_rules);
  // And without it, the same link is followed.
  expect_followed(run_tool({link}), link, target, true, {});
}
#endif

#ifdef __linux__
// Who is in a group, the system's group file tells: a member it lists may
// write a file of that group by its group bits, through a link of its own.
TEST(Steering, FollowsAGroupMembersLinkByTheGroupFile) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to mount a group file of the test's own";
  constexpr gid_t k_listed = 4242, k_unlisted = 4243;
  TempDir dir;
  const std::string groups = dir.file("group");
  write_file(groups, read_file("/etc/group") + "brimtal-listed:x:4242:root,daemon,nobody\n" +
                         "brimtal-unlisted:x:4243:root,nobody\n");
  ToolOptions options;
  options.group_file = groups;
  directory_as(dir.file("inbound"), 0, 0, 01777);
  for (const auto& [group, followed] : {std::pair{k_listed, true}, std::pair{k_unlisted, false}}) {
    SCOPED_TRACE(group);
    const std::string target = dir.file("group-" + std::to_string(group) + ".tic");
    file_as(target, "Desc d\r\n", 0, 0660, group);
    const std::string link = dir.file("inbound/" + std::to_string(group) + ".TIC");
    link_as(target, link, k_stranger);
    ToolRun run = run_tool({link}, options);
    if (run.exit_code == 125) GTEST_SKIP() << "no mount namespace to be had here";
    expect_followed(run, link, target, followed, reason::k_foreign_link);
  }
}
#endif

// A name with another hard link is followed only when everyone who could
// have made it could write the file it leads to: the owner of its
// directory, the directory's group where it may write there, and everyone
// where anyone may (a sticky bit does not keep anyone from making a name).
// The inbound's owner, or a member of its group, cannot get a file of
// root's changed by linking it into the inbound (which a system without
// protected hard links lets anyone do); nor can anyone by a hard link to a
// symbolic link of root's, which is still root's link.
TEST(Steering, FollowsAHardLinkOnlyWhereAllWhoCouldMakeItCouldWriteTheFile) {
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
    std::string directory_acl = {};  // empty: none
    std::string file_acl = {};
  };
  const unsigned stranger = k_stranger;
  const Case cases[] = {
      {"roots_file_in_the_inbound_owners_directory", k_fido, 0, 0755, 0, k_fido, 0600, false,
       false},
      {"the_inbound_owners_file", k_fido, 0, 0755, k_fido, 0, 0600, false, true},
      {"in_roots_directory", 0, k_fido, 0755, 0, k_fido, 0600, false, true},
      {"in_roots_group_inbound", 0, k_fido_group, 02775, 0, 0, 0600, false, false},
      {"in_roots_group_inbound_to_a_file_the_group_may_write", 0, k_fido_group, 02775, 0,
       k_fido_group, 0660, false, true},
      {"in_roots_group_inbound_to_a_group_file_whose_mask_takes_the_write", 0, k_fido_group, 02775,
       0, k_fido_group, 0660, false, false, "",
       acl({{k_user_obj, 6, k_no_id},
            {k_group_obj, 6, k_no_id},
            {k_mask, 4, k_no_id},
            {k_other, 0, k_no_id}})},
      {"in_roots_group_inbound_to_a_group_file_a_named_user_may_only_read", 0, k_fido_group, 02775,
       0, k_fido_group, 0660, false, false, "", acl_naming(stranger, {6, 4, 6, 6, 0})},
      {"in_a_sticky_spool", 0, 0, 01777, 0, k_fido, 0604, false, false},
      {"in_a_sticky_spool_to_a_file_its_group_may_write", 0, 0, 01777, 0, k_fido, 0660, false,
       false},
      {"in_a_sticky_spool_to_a_file_others_may_write", 0, 0, 01777, 0, k_fido, 0602, false, false},
      {"in_a_sticky_spool_to_a_file_anyone_may_write", 0, 0, 01777, 0, k_fido, 0666, false, true},
      {"in_a_sticky_spool_to_a_file_anyone_may_write_but_one_named_user", 0, 0, 01777, 0, k_fido,
       0666, false, false, "", acl_naming(stranger, {6, 4, 6, 6, 6})},
      {"in_roots_directory_where_a_named_user_may_make_names", 0, k_fido, 0755, 0, k_fido, 0600,
       false, false, acl_naming(stranger, {7, 7, 5, 7, 5})},
      {"roots_link_in_a_sticky_spool", 0, 0, 01777, 0, k_fido, 0600, true, false},
      {"roots_link_in_roots_directory", 0, k_fido, 0755, 0, k_fido, 0600, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    directory_as(dir.file("inbound"), c.directory_owner, c.directory_group, c.directory_mode);
    const std::string file = dir.file("file.conf");
    file_as(file, "Desc d\r\n", c.file_owner, c.file_mode, c.file_group);
    if ((!c.directory_acl.empty() && !set_acl(dir.file("inbound"), c.directory_acl)) ||
        (!c.file_acl.empty() && !set_acl(file, c.file_acl))) {
      GTEST_SKIP() << "no access control lists here";
    }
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
TEST(Steering, FollowsAtMostFortyLinksOverTheWholePath) {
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

// /dev/stdin leads through /proc, whose links report a size smaller than
// their target: the ticket behind it is found all the same.
TEST(Steering, FollowsALinkWhoseSizeIsWrong) {
  TempDir dir;
  std::string inner = dir.file(std::string(80, 'd'));
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  std::string path = inner + "/T.TIC";
  write_file(path, k_wide_ldesc);
  ToolOptions options;
  options.stdin_path = path;
  ToolRun run = run_tool({"/dev/stdin"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, status("/dev/stdin", k_replaced));
  EXPECT_EQ(read_file(path), k_rewrapped);
}

#ifdef __linux__
// A link the system makes on /proc names its file as the process sees it,
// perhaps in a mount namespace of its own: such a link is followed by the
// kernel, never by its text. The root and the working directory of a
// process in its own namespace lead into that namespace; a link to a file
// whose text leads to another file here, or to none (as in a chroot, where
// the text names the file outside it), is refused.
TEST(Steering, FollowsTheSystemsLinksByTheirHandle) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace";
  TempDir dir;
  const std::string inner = dir.file("inbound");
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  write_file(inner + "/T.TIC", "Desc here\r\n");
  constexpr int k_held_fd = 100;
  constexpr int k_held_elsewhere_fd = 101;  // a file whose directory is not here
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
            ::chdir(inner.c_str()) != 0 || ::mkdir("only-there", 0755) != 0) {
          return;
        }
        fd = ::open("only-there/T.TIC", O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ::write(fd, "Desc there\r\n", 12) != 12 ||
            ::dup2(fd, k_held_elsewhere_fd) < 0) {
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
      {proc + "/fd/" + std::to_string(k_held_elsewhere_fd), false},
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
  EXPECT_EQ(read_file(proc + "/root" + inner + "/only-there/T.TIC"), "Desc there\r\n");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}
#endif

#ifdef __linux__
// Whatever is not a regular file, reached directly or through a link named
// like a ticket, is never opened: no serial line raised, no watchdog armed.
TEST(Steering, NeverOpensWhatIsNoRegularFile) {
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

// With --diz, the archive beside the ticket is read by the ticket's own
// rules, for reading: a run as root copies no FILE_ID.DIZ into a ticket
// from an archive that someone who put a name on the way could not read
// themselves. Not the stranger whose link stands in the archive's place,
// not whoever could have made its other hard link, and not the owner of
// the link that led to the ticket.
TEST(Steering, ReadsAnArchiveOnlyWhereWhoeverSteeredToItCouldReadIt) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to give links and files to other users";
  enum class Way { link, hard_link, ticket_link };
  struct Case {
    const char* name;
    Way way;
    uid_t owner;  // the link's, or for a hard link the inbound's
    mode_t archive_mode;
    bool used;
  };
  const Case cases[] = {
      {"a_strangers_link_to_roots_archive", Way::link, k_stranger, 0600, false},
      {"a_strangers_link_to_an_archive_anyone_may_read", Way::link, k_stranger, 0644, true},
      {"roots_own_link", Way::link, 0, 0600, true},
      {"a_hard_link_in_the_inbound_owners_directory", Way::hard_link, k_fido, 0600, false},
      {"a_hard_link_to_an_archive_anyone_may_read", Way::hard_link, k_fido, 0644, true},
      {"a_hard_link_in_roots_directory", Way::hard_link, 0, 0600, true},
      {"the_inbound_owners_link_to_the_ticket", Way::ticket_link, k_fido, 0600, false},
      {"the_inbound_owners_link_to_the_ticket_beside_a_readable_archive", Way::ticket_link, k_fido,
       0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string inbound = dir.file("inbound");
    directory_as(inbound, c.way == Way::link ? 0 : c.owner, k_fido_group,
                 c.way == Way::link ? 0777 : 0755);
    const std::string archive = archive_of("The secret DIZ\r\n");
    const std::string ticket = "File FOO.ZIP\r\nDesc d\r\n" + crc_line(archive) + "\r\n";
    file_as(inbound + "/T.TIC", ticket, k_fido, 0666);
    switch (c.way) {
      case Way::link:
        file_as(dir.file("secret.zip"), archive, 0, c.archive_mode);
        link_as(dir.file("secret.zip"), inbound + "/FOO.ZIP", c.owner);
        break;
      case Way::hard_link:
        file_as(dir.file("secret.zip"), archive, 0, c.archive_mode);
        ASSERT_EQ(::link(dir.file("secret.zip").c_str(), (inbound + "/FOO.ZIP").c_str()), 0);
        break;
      case Way::ticket_link:
        file_as(inbound + "/FOO.ZIP", archive, 0, c.archive_mode);
        break;
    }
    std::string path = inbound + "/T.TIC";
    if (c.way == Way::ticket_link) {
      path = dir.file("T.TIC");
      link_as(inbound + "/T.TIC", path, c.owner);
    }
    const ToolRun run = run_tool({"--diz", path});
    EXPECT_EQ(run.exit_code, 2);
    if (c.used) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(read_file(inbound + "/T.TIC"), ticket + "LDesc The secret DIZ\r\n");
    } else {
      const std::string_view why = c.way == Way::hard_link ? reason::k_foreign_hard_link_unreadable
                                                           : reason::k_foreign_link_unreadable;
      EXPECT_EQ(run.err, "brimtal: " + path + ": " +
                             reason::diz_not_used("FOO.ZIP", std::string(why)) + "\r\n");
      EXPECT_EQ(read_file(inbound + "/T.TIC"), ticket + "LDesc d\r\n");
    }
  }
}

}  // namespace
}  // namespace brimtal
