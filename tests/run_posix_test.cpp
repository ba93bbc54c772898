// End-to-end tests that need what only POSIX systems have: FIFOs, device
// files, permission bits and owners, a limit on file size, /dev/full, pipes,
// advisory locks and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"
#include "tool_run.h"

namespace brimtal {
namespace {

using namespace testing;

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

TEST(Tool, RewriteKeepsTheTicketsModeAndOwner) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "LDesc " + x(50) + "\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  // Run as root, the tool keeps a ticket that belongs to someone else theirs.
  const bool root = ::getuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(run_tool({path}).exit_code, 2);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, root ? 65534u : ::getuid());
  EXPECT_EQ(st.st_gid, root ? 65534u : ::getgid());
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
// path: the tool works there as anywhere else.
TEST(Tool, RewritesInADeepDirectory) {
  TempDir dir;
  const std::string level(200, 'd');
  const int levels = 25;  // 5,000 bytes and more
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdir(level.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(level.c_str()), 0);
  }
  write_file("T.TIC", "LDesc " + x(50) + "\r\nDesc deep\r\n");
  ToolRun run = run_tool({"T.TIC"});
  std::string after = read_file("T.TIC");
  // Taken down from the inside, since the whole path is too long to name.
  ::unlink("T.TIC");
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(level.c_str()), 0);
  }
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(after, "Desc deep\r\nLDesc deep\r\n");
}

// A second run on a ticket waits for the first and then sees what the first
// did: an appended long description, or a ticket replaced by a rewrite.
TEST(Tool, WaitsForAnotherRunOnTheSameTicket) {
  const std::string before = "Desc d\r\n";
  const std::string after = "Desc d\r\nLDesc d\r\n";
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "appended");
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, before);
    int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // the other run
    TempDir capture;
    ToolOptions options;
    pid_t pid = start_tool({path}, options, capture.file("out"), capture.file("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the run did not wait";
    if (replaced) {
      write_file(dir.file("new.tmp"), after);
      ASSERT_EQ(::rename(dir.file("new.tmp").c_str(), path.c_str()), 0);
    } else {
      write_file(path, after);
    }
    ::close(held);
    EXPECT_EQ(wait_tool(pid), 0);
    EXPECT_EQ(read_file(capture.file("out")), status(path, k_exists));
    EXPECT_EQ(read_file(path), after);
  }
}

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

// A large ticket whose rewrite takes a while.
struct LargeRewrite {
  LargeRewrite() {
    std::string body;
    for (int i = 0; i < 400000; ++i) body += "Path 2:5020/1042 1765886400 Tue Dec 16 2026 UTC\r\n";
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
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
                  SIGPROF, SIGPOLL}) {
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
