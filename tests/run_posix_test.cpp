// End-to-end tests that need what only POSIX systems have: FIFOs, device
// files, permission bits, a limit on file size, /dev/full and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

TEST(Tool, DevicesAndFifosAreNoTickets) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo.tic").c_str(), 0644), 0);
  // A FIFO must neither block the open nor be written to.
  for (const std::string& path : {dir.file("fifo.tic"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    ToolRun run = run_tool({path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, k_usage);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"fifo.tic"});
}

TEST(Tool, RewriteKeepsTheTicketsMode) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "LDesc " + x(50) + "\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(run_tool({path}).exit_code, 2);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// A ticket that cannot be changed is left byte for byte as it was, and the
// run says so: status line, one error line, exit code 1.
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

TEST(Tool, ReportsAStatusLineThatCannotBeWritten) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "Desc d\r\n");
  ToolOptions options;
  options.stdout_path = "/dev/full";
  ToolRun run = run_tool({path}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "brimtal: standard output: No space left on device\r\n");
}

// A rewrite stopped by a signal leaves no temporary file, and the ticket
// holds either its old bytes or its complete new bytes.
TEST(Tool, StoppedRewriteLeavesNoTemporaryFile) {
  std::string body;
  for (int i = 0; i < 400000; ++i) body += "Path 2:5020/1042 1765886400 Tue Dec 16 2026 UTC\r\n";
  const std::string before = "LDesc " + x(50) + "\r\n" + body;
  const std::string after = body + "LDesc " + x(45) + "\r\nLDesc xxxxx\r\n";
  int stopped = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    write_file(dir.file("T.TIC"), before);
    TempDir capture;
    ToolOptions options;
    options.cwd = dir.path();
    pid_t pid = testing::start_tool({"T.TIC"}, options, capture.file("out"), capture.file("err"));
    // Send the signal once the temporary file exists.
    for (int tries = 0; tries < 10000 && dir.names().size() < 2; ++tries) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(pid, sig);
    int exit_code = testing::wait_tool(pid);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
    std::string now = read_file(dir.file("T.TIC"));
    if (exit_code == 128 + sig) {
      ++stopped;
      EXPECT_TRUE(now == before || now == after);
    } else {
      // The run had already finished when the signal came.
      EXPECT_EQ(exit_code, 2);
      EXPECT_TRUE(now == after);
    }
  }
  EXPECT_GT(stopped, 0);
}

}  // namespace
}  // namespace brimtal
