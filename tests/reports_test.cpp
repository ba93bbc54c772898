// What a run says: the usage text and the reason for a ticket that is no
// ticket, names shown without their control characters, and a status line
// whose standard output fails.
#include "tool_posix.h"

namespace brimtal {
namespace {

using namespace testing;

// What cannot be opened as a ticket gets the usage text and the reason; a
// FIFO neither blocks the open nor is written to.
TEST(Reports, WhatIsNoTicketSaysWhy) {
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

TEST(Reports, UnreadableTicketSaysWhy) {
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

// File names in an inbound come from remote systems: the control bytes of
// a name are shown as escapes, in the status line and in the reasons, so
// that a name can neither forge a status line in the batch log nor reach
// the terminal. Every other byte is shown as it is.
TEST(Reports, ShowsTheControlBytesOfANameAsEscapes) {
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
      // U+009B, U+0085 and U+009F, the last of them, in UTF-8; U+00A0 is
      // none. The same whatever else the name holds: a byte that is no
      // UTF-8 keeps no escape from being made.
      {"C\xc2\x9b[J\xc2\x85\xc2\x9f\xc2\xa0.tic", "C\\xc2\\x9b[J\\xc2\\x85\\xc2\\x9f\xc2\xa0.tic"},
      {"a\xc2\x9b"
       "2J\xff"
       "b.tic",
       "a\\xc2\\x9b"
       "2J\xff"
       "b.tic"},
      // A lone byte 0x80 to 0x9F is a letter of a code page (CP866's
      // capitals), and so is 0xC2 before anything but them.
      {"\x8f\xa8\xe1\xec\xac\xae \x9b\xc2.tic", "\x8f\xa8\xe1\xec\xac\xae \x9b\xc2.tic"},
      // 0xC2 as a name's last byte: nothing follows it to look at.
      {"ends.tic\xc2", "ends.tic\xc2"},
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

// A usage error is reported by exit code 1 even when standard error is a
// pipe whose reader has gone.
TEST(Reports, UsageErrorOnABrokenPipeExitsWithOne) {
  ToolOptions options;
  options.stderr_broken_pipe = true;
  EXPECT_EQ(run_tool({}, options).exit_code, 1);
  EXPECT_EQ(run_tool({"a", "b"}, options).exit_code, 1);
}

// Standard output that takes no status line: the exit code tells the
// ticket's state all the same, and standard error why the line is missing.
// A run that changes nothing and cannot say so fails.
TEST(Reports, StatusLineThatCannotBeWrittenStillTellsTheTicketsState) {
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
  const std::string exists = "Desc d\r\nLDesc d\r\n";
  for (const Case& c : cases) {
    for (const std::string& before : {std::string("Desc d\r\n"), k_wide_ldesc, exists}) {
      SCOPED_TRACE(std::string(c.name) + ": " + before);
      ToolOptions options;
      options.stdout_kind = c.kind;
      options.stdout_path = c.stdout_path;
      TicketRun result = run_on(before, options);
      EXPECT_EQ(result.run.exit_code, before == exists ? 1 : 2);
      EXPECT_EQ(result.run.err, "brimtal: standard output: " + c.reason + "\r\n");
      EXPECT_EQ(result.after, before == exists ? exists : changed(before));
    }
  }
}

// Standard output that takes only part of the status line (a file at its
// size limit): the exit code still tells the ticket's state, and standard
// error names every failure.
TEST(Reports, StatusLineCutShortStillTellsTheTicketsState) {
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
      {k_wide_ldesc, 2, k_rewrapped, "brimtal: standard output: File too large\r\n"},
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

}  // namespace
}  // namespace brimtal
