// End-to-end: the built tool run on tickets in a fresh directory, comparing
// exit code, standard output, standard error and the ticket's bytes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace brimtal {
namespace {

using testing::fixture;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;
using testing::ToolOptions;
using testing::ToolRun;
using testing::write_file;

const std::string k_usage =
    "Brimtal v1.1\r\n"
    "  Released 2026-12-16 by the Brimtal developers\r\n"
    "  Copies Desc to LDesc in TIC file, if LDesc does not exist.\r\n"
    "  Splits lines, even if LDesc is longer than 45 characters.\r\n"
    "  Yes, word wrapping should work...\r\n"
    "\r\n"
    "  Syntax: Brimtal <TIC file>\r\n"
    "\r\n"
    "  Simply run me before your Ticker, your batch file may look like this:\r\n"
    "\r\n"
    "  @for %%f in (*.TIC) do Brimtal %%f\r\n"
    "  @MyTicker -tickit\r\n";

const std::string k_exists = "LDesc already exists";
const std::string k_inserted = "Inserting LDesc";
const std::string k_replaced = "Removing LDesc / Inserting LDesc";

std::string status(const std::string& path, const std::string& ending) {
  return "[Brimtal v1.1] " + path + ": " + ending + "\r\n";
}

std::string x(std::size_t n) { return std::string(n, 'x'); }

// Runs the tool on a ticket named T.TIC holding `before`, from inside its
// directory.
struct TicketRun {
  ToolRun run;
  std::string after;
  std::vector<std::string> names;  // what the directory holds afterwards
};

TicketRun run_on(const std::string& before, ToolOptions options = {}) {
  TempDir dir;
  write_file(dir.file("T.TIC"), before);
  options.cwd = dir.path();
  TicketRun result;
  result.run = run_tool({"T.TIC"}, options);
  result.after = read_file(dir.file("T.TIC"));
  result.names = dir.names();
  return result;
}

struct TicketCase {
  const char* name;
  std::string before;
  int exit_code;
  std::string ending;
  std::string after;
};

std::vector<TicketCase> ticket_cases() {
  return {
      {"empty_ticket", "", 2, k_inserted, "LDesc \r\n"},
      {"no_ldesc", fixture("GFX2D.TIC"), 2, k_inserted,
       fixture("GFX2D.TIC") + "LDesc Fast 2D graphics library for text mode\r\n"
                              "LDesc  applications with sources\r\n"},
      {"no_desc_no_ldesc", fixture("wwivbbs_wwiv_HOBBYNET.tic"), 2, k_inserted,
       fixture("wwivbbs_wwiv_HOBBYNET.tic") + "LDesc \r\n"},
      {"acceptable_ldesc", fixture("vit1251_golden_AP200111.tic"), 0, k_exists,
       fixture("vit1251_golden_AP200111.tic")},
      {"acceptable_art_ldesc", fixture("wwivbbs_wwiv_fsxinfo.tic"), 0, k_exists,
       fixture("wwivbbs_wwiv_fsxinfo.tic")},
      {"ldesc_of_44", "Desc d\r\nLDesc " + x(44) + "\r\n", 0, k_exists,
       "Desc d\r\nLDesc " + x(44) + "\r\n"},
      {"ldesc_without_text", "LDesc\r\n", 0, k_exists, "LDesc\r\n"},
      {"only_first_ldesc_decides", "LDesc short\r\nLDesc " + x(60) + "\r\n", 0, k_exists,
       "LDesc short\r\nLDesc " + x(60) + "\r\n"},
      {"ldesc_of_45_rewrapped", "Area A\r\nLDesc " + x(45) + "\r\n", 2, k_replaced,
       "Area A\r\nLDesc " + x(45) + "\r\nLDesc \r\n"},
      {"long_ldesc_then_desc", "LDesc " + x(50) + "\r\nDesc Short text\r\n", 2, k_replaced,
       "Desc Short text\r\nLDesc Short text\r\n"},
      {"last_desc_wins", "Desc First\r\nDesc Second\r\n", 2, k_inserted,
       "Desc First\r\nDesc Second\r\nLDesc Second\r\n"},
      {"long_ldesc_real_ticket", fixture("AP200111-long-ldesc.tic"), 2, k_replaced,
       fixture("AP200111-long-ldesc.expected")},
      {"long_art_ldesc_real_ticket", fixture("fsxinfo-wide-ldesc.tic"), 2, k_replaced,
       fixture("fsxinfo-wide-ldesc.expected")},
      // The rewrite drops every LDesc line, indentation, blank lines and stray
      // CRs, ends every line in CR LF and drops a final Ctrl-Z; keywords keep
      // their case.
      {"rewrite_normalises",
       "LDesc " + x(46) +
           "\r\n  Area FILES\r\n\r\ndesc lower case\r\nldesc two\r\n LDESC three\r\n"
           "Crc AB\rCD\r\nPath 1:2/3\x1a",
       2, k_replaced,
       "Area FILES\r\ndesc lower case\r\nCrc ABCD\r\nPath 1:2/3\r\nLDesc lower case\r\n"},
      // A line is kept whole however long it is, and nothing inside it is read
      // as a keyword.
      {"rewrite_keeps_long_line", "LDesc " + x(50) + "\r\nArea " + x(300) + " desc Foo\r\n", 2,
       k_replaced, "Area " + x(300) + " desc Foo\r\nLDesc " + x(45) + "\r\nLDesc xxxxx\r\n"},
      // Only the first 254 bytes of a description are wrapped.
      {"long_desc_cut", "Desc " + x(300) + "\r\n", 2, k_inserted,
       "Desc " + x(300) + "\r\n" + "LDesc " + x(45) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(45) +
           "\r\nLDesc " + x(45) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(28) + "\r\n"},
      // Appended lines never join a last line without a line end.
      {"last_line_without_line_end", "Desc d\r\nCrc 1234", 2, k_inserted,
       "Desc d\r\nCrc 1234\r\nLDesc d\r\n"},
      {"final_ctrl_z_removed", "Desc d\r\n\x1a", 2, k_inserted, "Desc d\r\nLDesc d\r\n"},
  };
}

TEST(Tool, EditsTickets) {
  for (const TicketCase& c : ticket_cases()) {
    SCOPED_TRACE(c.name);
    TicketRun result = run_on(c.before);
    EXPECT_EQ(result.run.exit_code, c.exit_code);
    EXPECT_EQ(result.run.out, status("T.TIC", c.ending));
    EXPECT_EQ(result.run.err, "");
    EXPECT_EQ(result.after, c.after);
    EXPECT_EQ(result.names, std::vector<std::string>{"T.TIC"});
  }
}

TEST(Tool, SecondRunFindsTheLdescItWrote) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "LDesc " + x(50) + "\r\nDesc Some text\r\n");
  ASSERT_EQ(run_tool({path}).exit_code, 2);
  std::string once = read_file(path);
  ToolRun again = run_tool({path});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, status(path, k_exists));
  EXPECT_EQ(read_file(path), once);
}

TEST(Tool, WrongArgumentCountPrintsUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.tic", "b.tic"}}) {
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, k_usage);
  }
}

TEST(Tool, OnlyRegularFilesAreTickets) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("dir.tic").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.tic").c_str(), 0644), 0);
  // A FIFO must neither block the open nor be written to.
  for (const std::string& path : {dir.file("missing.tic"), dir.file("dir.tic"),
                                  dir.file("fifo.tic"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    ToolRun run = run_tool({path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, k_usage);
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"dir.tic", "fifo.tic"}));
}

TEST(Tool, EchoesThePathAsGiven) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("Sub").c_str(), 0755), 0);
  write_file(dir.file("Sub/File.TiC"), "Desc d\r\n");
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun run = run_tool({"./Sub//File.TiC"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, status("./Sub//File.TiC", k_inserted));
}

TEST(Tool, PathIsNeverRunAsACommand) {
  TempDir dir;
  const std::string name = "a;touch pwned;$(touch pwned2)&`touch pwned3`|b >NUL.tic";
  write_file(dir.file(name), "LDesc " + x(50) + "\r\nDesc d\r\n");
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun run = run_tool({name}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, status(name, k_replaced));
  EXPECT_EQ(read_file(dir.file(name)), "Desc d\r\nLDesc d\r\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{name});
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
