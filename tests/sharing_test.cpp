// A run beside the other users of a shared inbound: a second run, a lock
// held too long or only for moments, leases, a watcher, runs at once.
#include "tool_posix.h"

namespace brimtal {
namespace {

using namespace testing;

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
#endif

#ifdef __linux__
// The wait for a lock is woken by a timer's SIGALRM: one that comes from
// elsewhere during the wait takes its usual effect all the same, once the
// wait is over. (This build of the tool waits half a second.)
TEST(Tool, AnAlarmDuringTheLockWaitTakesItsEffect) {
  if (k_emulated) GTEST_SKIP() << "under an emulator, the emulator catches every signal itself";
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "Desc d\r\n");
  int held = lock_held_elsewhere(path);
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
    int held = lock_held_elsewhere(path);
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

#ifdef BRIMTAL_TEST_SHIM
// The wait for a lock keeps its bound when the timer that bounds it goes off
// before the wait begins, as it does when the run is held up between arming
// the timer and waiting (a stopped process resumed, a loaded machine): the
// timer goes off again until the wait ends. (This build of the tool waits
// half a second, and is held up a second longer than that.)
TEST(Tool, KeepsTheLockBoundWhenItsAlarmComesEarly) {
  TempDir dir;
  std::string path = dir.file("T.TIC");
  write_file(path, "Desc d\r\n");
  int held = lock_held_elsewhere(path);
  TempDir capture;
  ToolOptions options;
  options.program = BRIMTAL_QUICK_LOCK_EXE;
  options.shim = "late-lock-timer";
  pid_t pid = start_tool({path}, options, capture.file("out"), capture.file("err"));
  bool ended = ends_within(pid, std::chrono::seconds(20));
  ::close(held);  // a run that waits on lets go of the ticket now
  EXPECT_TRUE(ended) << "the wait outlived its bound";
  EXPECT_EQ(wait_tool(pid), 1);
  EXPECT_EQ(read_file(capture.file("err")),
            "brimtal: " + path + ": " + std::string(reason::k_locked) + "\r\n");
  EXPECT_EQ(read_file(path), "Desc d\r\n");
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
// A run that has waited a second for another program's lock or lease says
// so on standard error, once, and goes on waiting: a pause in the batch log
// has its reason there. The holder lets go only once the run has said it.
TEST(Tool, SaysOnceThatItWaitsForAnotherProgram) {
  const std::string notice =
      ": waiting for another program to let go of the ticket (at most 60 s)\r\n";
  for (const bool lease : {false, true}) {
    SCOPED_TRACE(lease ? "a write lease" : "a lock");
    TempDir dir;
    const std::string path = dir.file("T.TIC");
    write_file(path, "Desc d\r\n");
    TempDir capture;
    const std::string out = capture.file("out");
    const std::string err = capture.file("err");
    write_file(err, "");
    const std::string said = "brimtal: " + path + notice;
    char held = 0;
    pid_t holder = start_holder(
        [&](int ready) {
          int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
          if (lease) {
            // Told to give the lease up by SIGIO, which must not end it.
            sigset_t told;
            sigemptyset(&told);
            sigaddset(&told, SIGIO);
            ::sigprocmask(SIG_BLOCK, &told, nullptr);
            if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return;
          } else if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            return;
          }
          (void)!::write(ready, "y", 1);
          for (int i = 0; i < 60000 && read_file(err).find(notice) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          ::_exit(0);  // lets go of the lease or the lock
        },
        &held);
    if (held != 'y') {
      ::waitpid(holder, nullptr, 0);
      GTEST_SKIP() << (lease ? "no lease to be had here" : "no lock to be had here");
    }
    pid_t pid = start_tool({path}, ToolOptions{}, out, err);
    EXPECT_EQ(wait_tool(pid), 2) << read_file(err);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(read_file(err), said);
    EXPECT_EQ(read_file(out), status(path, k_inserted));
    EXPECT_EQ(read_file(path), "Desc d\r\nLDesc d\r\n");
  }
}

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
      EXPECT_EQ(run.err, "");  // a wait shorter than a second goes unsaid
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

#ifdef __linux__
// A stop signal ends the wait for a lease at once, on either path: a run
// that waits for a reader to give up its lease before it can write the
// ticket ends by the signal, leaving the ticket as it was and no temporary
// file, rather than when the system breaks the lease (45 s by default).
TEST(Tool, AStopSignalEndsTheWaitForALease) {
  if (k_emulated) GTEST_SKIP() << "under an emulator, the emulator catches every signal itself";
  for (const std::string& before : {std::string("Desc d\r\n"), k_wide_ldesc}) {
    SCOPED_TRACE(before);
    TempDir dir;
    std::string path = dir.file("T.TIC");
    write_file(path, before);
    int asked[2];
    ASSERT_EQ(::pipe(asked), 0);
    char leased = 0;
    pid_t holder = start_holder(
        [&](int ready) {
          sigset_t told;
          sigemptyset(&told);
          sigaddset(&told, SIGIO);
          ::sigprocmask(SIG_BLOCK, &told, nullptr);
          int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return;
          (void)!::write(ready, "y", 1);
          // Told to give it up once the run opens the ticket for writing:
          // says so, and keeps it.
          struct timespec limit = {60, 0};
          if (::sigtimedwait(&told, nullptr, &limit) == SIGIO) (void)!::write(asked[1], "a", 1);
          ::pause();
        },
        &leased);
    ::close(asked[1]);
    if (leased != 'y') {
      ::close(asked[0]);
      ::waitpid(holder, nullptr, 0);
      GTEST_SKIP() << "no lease to be had here";
    }
    TempDir capture;
    pid_t pid = start_tool({path}, {}, capture.file("out"), capture.file("err"));
    struct pollfd told = {asked[0], POLLIN, 0};
    bool waiting = ::poll(&told, 1, 20000) == 1;
    ::close(asked[0]);
    EXPECT_TRUE(waiting) << "the run never asked for the lease";
    ::kill(pid, SIGTERM);
    bool ended = ends_within(pid, std::chrono::seconds(10));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(ended) << "the run waited on for the lease";
    EXPECT_EQ(wait_tool(pid), 128 + SIGTERM);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
  }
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
#endif

// Two runs started together on one ticket: exactly one long description.
TEST(Tool, TwoRunsAtOnceWriteOneLongDescription) {
  for (const std::string& before : {std::string("Area A\r\nDesc d\r\n"), k_wide_ldesc}) {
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
      ASSERT_EQ(read_file(path), changed(before)) << "round " << round;
      ASSERT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
    }
  }
}

}  // namespace
}  // namespace brimtal
