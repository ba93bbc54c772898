// Signals and faults during a run: a stop from outside, a real fault, and
// the signals the caller blocked or ignored.
#include "tool_posix.h"

namespace brimtal {
namespace {

using namespace testing;

#ifdef BRIMTAL_TEST_SHIM
// A real fault of the process during a rewrite (a bug, not a signal another
// process sent) ends it at once, but not before its temporary file is gone.
// abort() sends its signal to the process itself, which must not count as
// a stop sent from outside.
TEST(Signals, FaultDuringARewriteLeavesNoTemporaryFile) {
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
TEST(Signals, StoppedRewriteLeavesNoTemporaryFile) {
  const LargeRewrite ticket;
  int stopped = 0;
  // 32 and 33 are the two that the C library keeps for itself and will not
  // block; the fault signals are sent by another process here, as a
  // service manager's watchdog sends SIGABRT.
  std::vector<int> signals = {SIGHUP,   SIGINT,       SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1,
                              SIGUSR2,  SIGXCPU,      SIGPROF, SIGPOLL, SIGVTALRM, SIGRTMIN,
                              SIGRTMAX, SIGRTMIN + 3, 32,      33,      SIGABRT,   SIGSEGV,
                              SIGBUS,   SIGILL,       SIGFPE,  SIGTRAP, SIGSYS};
  signals.push_back(SIGPWR);
  signals.push_back(SIGSTKFLT);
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
TEST(Signals, SignalTheCallerBlockedDoesNotStopARewrite) {
  ToolOptions options;
  options.blocked_pending_signal = SIGTERM;
  TicketRun result = run_on(k_wide_ldesc, options);
  EXPECT_EQ(result.run.exit_code, 2);
  EXPECT_EQ(result.run.out, status("T.TIC", k_replaced));
  EXPECT_EQ(result.after, k_rewrapped);
}

// A signal the caller set to ignored, as nohup does with SIGHUP, never
// stops a run.
TEST(Signals, IgnoredSignalDoesNotStopARewrite) {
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
