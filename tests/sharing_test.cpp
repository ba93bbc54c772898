// A run beside the other users of a shared inbound: a second run, a lock
// held too long or only for moments, leases, a watcher, runs at once.
#include "tool_posix.h"

namespace brimtal {
namespace {

using namespace testing;

// A second run on a ticket waits for the first and then sees what the first
// did: an appended long description, or a ticket replaced by a rewrite.
TEST(Sharing, WaitsForAnotherRunOnTheSameTicket) {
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
    // Once the kernel lists the run as waiting for the lock, it cannot have
    // gone past it.
    ASSERT_TRUE(wait_for_lock_wait(pid, path)) << "the run did not wait";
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
TEST(Sharing, AnAlarmDuringTheLockWaitTakesItsEffect) {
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
TEST(Sharing, GivesUpOnALockHeldTooLong) {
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
TEST(Sharing, KeepsTheLockBoundWhenItsAlarmComesEarly) {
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
TEST(Sharing, GetsALockThatIsFreeOnlyForMoments) {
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
// A process of the test's own, killed and waited for when it ends, whatever
// the test's outcome.
class Child {
 public:
  explicit Child(pid_t pid = -1) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Kills it, if it still runs, and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for it to end by itself: its exit code, or 128 + its signal.
  int wait() {
    const int code = wait_tool(pid_);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_;
};

// A holder of the ticket, another program: a process that takes the lock
// on it, or a lease, and keeps it until it is killed. With a lease, `asked`
// receives a byte once the run asks for it to be given up. -1 where no
// lease or lock can be had.
pid_t hold_ticket(const std::string& path, bool lease, int asked = -1) {
  char held = 0;
  pid_t holder = start_holder(
      [&](int ready) {
        int fd = ::open(path.c_str(), (lease ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (lease) {
          // Told to give the lease up by SIGIO, which must not end it.
          sigset_t told;
          sigemptyset(&told);
          sigaddset(&told, SIGIO);
          ::sigprocmask(SIG_BLOCK, &told, nullptr);
          if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return;
          (void)!::write(ready, "y", 1);
          struct timespec limit = {60, 0};
          if (::sigtimedwait(&told, nullptr, &limit) == SIGIO && asked >= 0) {
            (void)!::write(asked, "a", 1);
          }
        } else {
          if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return;
          (void)!::write(ready, "y", 1);
        }
        for (;;) ::pause();
      },
      &held);
  if (held == 'y') return holder;
  ::waitpid(holder, nullptr, 0);
  return -1;
}

// Waits until `file` holds `text`, or the process has ended, at most
// `limit`: whether it does.
bool wait_for_text(pid_t pid, const std::string& file, const std::string& text,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_file(file).find(text) == std::string::npos) {
    if (has_ended(pid) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const std::string k_notice =
    ": waiting for another program to let go of the ticket (at most 60 s)\r\n";

// A run that has waited a second for another program's lock or lease says
// so on standard error, once, between one and two seconds into the wait,
// and goes on waiting: a pause in the batch log has its reason there.
TEST(Sharing, SaysOnceThatItWaitsForAnotherProgram) {
  for (const bool lease : {false, true}) {
    SCOPED_TRACE(lease ? "a lease" : "a lock");
    TempDir dir;
    const std::string path = dir.file("T.TIC");
    write_file(path, "Desc d\r\n");
    Child holder(hold_ticket(path, lease));
    if (holder.pid() < 0) {
      GTEST_SKIP() << (lease ? "no lease to be had here" : "no lock to be had here");
    }
    TempDir capture;
    const std::string out = capture.file("out");
    const std::string err = capture.file("err");
    write_file(err, "");
    const auto start = std::chrono::steady_clock::now();
    Child run(start_tool({path}, ToolOptions{}, out, err));
    const pid_t pid = run.pid();
    // Where the wait begins is seen for a lock; a lease's, a moment after
    // the run starts.
    auto began = start;
    if (!lease) {
      EXPECT_TRUE(wait_for_lock_wait(pid, path));
      began = std::chrono::steady_clock::now();
    }
    const std::string said = "brimtal: " + path + k_notice;
    EXPECT_TRUE(wait_for_text(pid, err, said, std::chrono::seconds(10)));
    const auto noticed = std::chrono::steady_clock::now();
    EXPECT_GE(noticed - start, std::chrono::seconds(1));
    EXPECT_LT(noticed - began, k_emulated ? std::chrono::seconds(4) : std::chrono::seconds(2));
    // Said once: while the run waits on, nothing more follows, though a
    // lease is asked for again and again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(has_ended(pid));
    holder.stop();
    EXPECT_EQ(run.wait(), 2) << read_file(err);
    EXPECT_EQ(read_file(err), said);
    EXPECT_EQ(read_file(out), status(path, k_inserted));
    EXPECT_EQ(read_file(path), "Desc d\r\nLDesc d\r\n");
  }
}

// With standard error and standard output in one log, as binkd's, the
// journal's or a shell's 2>&1, the notice stands on a line of its own and
// the status line whole after it: a log reader finds "NAME: Inserting
// LDesc".
TEST(Sharing, KeepsTheStatusLineWholeInALogOfBothStreams) {
  TempDir dir;
  const std::string path = dir.file("T.TIC");
  write_file(path, "Desc d\r\n");
  Child holder(hold_ticket(path, false));
  ASSERT_GE(holder.pid(), 0);
  TempDir capture;
  const std::string log = capture.file("log");
  write_file(log, "");
  ToolOptions options;
  options.stderr_to_stdout = true;
  Child run(start_tool({path}, options, log, capture.file("err")));
  const std::string said = "brimtal: " + path + k_notice;
  EXPECT_TRUE(wait_for_text(run.pid(), log, said, std::chrono::seconds(10)));
  holder.stop();
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(read_file(log), said + status(path, k_inserted));
}

// A pipe that nobody reads, full: a write to it would wait for ever.
struct FullPipe {
  FullPipe() {
    EXPECT_EQ(::pipe(ends), 0);
    const int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '.');
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, flags);  // as a stalled reader's pipe is
  }
  ~FullPipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int ends[2] = {-1, -1};
};

// Standard error a full pipe nobody reads (a stalled log reader, a wrapper
// that reads only at the end): the notice, which cannot be written at
// once, is not written at all, and the run waits no longer for it. It goes
// on once the other program lets go, and a stop signal ends it at once,
// also while it waits for a lease during a rewrite, when it holds stop
// signals back.
TEST(Sharing, WaitsNoLongerForAFullStandardError) {
  if (k_emulated) GTEST_SKIP() << "under an emulator, the emulator catches every signal itself";
  struct Case {
    const char* name;
    bool lease;
    std::string before;
    bool stopped;  // a stop signal ends the wait; else the holder lets go
  };
  const Case cases[] = {
      {"a lock, let go", false, "Desc d\r\n", false},
      {"a lock, stopped", false, "Desc d\r\n", true},
      {"a rewrite's lease, let go", true, k_wide_ldesc, false},
      {"a rewrite's lease, stopped", true, k_wide_ldesc, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("T.TIC");
    write_file(path, c.before);
    int asked[2];
    ASSERT_EQ(::pipe(asked), 0);
    Child holder(hold_ticket(path, c.lease, asked[1]));
    ::close(asked[1]);
    if (holder.pid() < 0) {
      ::close(asked[0]);
      GTEST_SKIP() << "no lease to be had here";
    }
    FullPipe stderr_pipe;
    TempDir capture;
    ToolOptions options;
    options.stderr_descriptor = stderr_pipe.ends[1];
    Child run(start_tool({path}, options, capture.file("out"), capture.file("err")));
    const pid_t pid = run.pid();
    // The wait begins: the kernel lists the run as waiting for the lock, or
    // the run asks for the lease to be given up.
    bool waiting = false;
    if (c.lease) {
      struct pollfd told = {asked[0], POLLIN, 0};
      waiting = ::poll(&told, 1, 20000) == 1;
    } else {
      waiting = wait_for_lock_wait(pid, path);
    }
    ::close(asked[0]);
    EXPECT_TRUE(waiting) << "the run never waited";
    // Past the moment of the notice, which it cannot write.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (c.stopped) {
      ::kill(pid, SIGTERM);
    } else {
      holder.stop();
    }
    const bool ended = ends_within(pid, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the run waited on for its standard error";
    if (ended) {
      EXPECT_EQ(run.wait(), c.stopped ? 128 + SIGTERM : 2);
    }
    run.stop();
    holder.stop();
    EXPECT_EQ(read_file(path), c.stopped ? c.before : changed(c.before));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
  }
}

// A lease another program holds on the ticket, as Samba's oplocks and the
// NFS server's delegations are: a read lease keeps the ticket from being
// opened for writing, a write lease from being opened at all. The run asks
// for it to be given up and goes on once it is, within the time it waits
// for a lock; a holder that never gives it up (until the system breaks it,
// 45 s later by default) leaves the ticket as it is once that time is over.
// (The quick build of the tool waits half a second.)
TEST(Sharing, WaitsForALeaseToBeGivenUp) {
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
TEST(Sharing, AStopSignalEndsTheWaitForALease) {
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
TEST(Sharing, OnlyReadsATicketItLeavesAsItWas) {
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
TEST(Sharing, TwoRunsAtOnceWriteOneLongDescription) {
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
