// A run at the system's limits: a file size limit, a path longer than the
// system takes, every limit on memory, a ticket larger than any ticket,
// and times past 2038.
#include "run.h"
#include "tool_posix.h"

namespace brimtal {
namespace {

using namespace testing;

// A ticket that cannot be changed is left byte for byte as it was, and the
// run says so: status line, one error line, exit code 1. A file-size limit
// makes the write fail with "File too large", never ends the run.
TEST(Limits, FailedAppendLeavesTicketAsItWas) {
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

TEST(Limits, FailedRewriteLeavesTicketAsItWas) {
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

// A directory whose absolute path is longer than the system's limit on a
// path: the tool works there as anywhere else, and so does a path given to
// it that is longer than that limit, since it is walked one name at a time.
TEST(Limits, RewritesInADeepDirectory) {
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
  const std::string rewritten = "Desc deep\r\nLDesc " + x(45) + "\r\nLDesc " + x(5) + "\r\n";
  EXPECT_EQ(after_inside, rewritten);
  EXPECT_EQ(after_from_the_top, rewritten);
}

// Whether a run got as far as the tool's own code, which ends with one of
// its exit codes. Before it, the system's loader alone acts on too little
// memory: 126 or 127 where the program cannot be started or a library not
// loaded, and with some C libraries (Debian 13's) a crash of the loader
// itself (SIGSEGV) as a library fails to map.
bool ran(int exit_code) { return exit_code >= 0 && exit_code <= 2; }
bool failed_to_load(int exit_code) {
  return exit_code == 126 || exit_code == 127 || exit_code == 128 + SIGSEGV;
}

// Whatever memory a run is given, it ends cleanly: with the ticket changed,
// or unchanged and "out of memory" said, never by an uncaught exception, and
// never leaving a temporary file. The limits just above the least the
// program starts with matter most (there the C++ runtime may have had no
// memory for its own emergency pool), so they are tried 4 KiB apart; from
// there on, every 128 KiB up to 32 MiB.
TEST(Limits, OutOfMemoryChangesNothing) {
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
      {"LDesc " + x(50) + "\r\n" + area + "Desc d\r\n",
       area + "Desc d\r\nLDesc " + x(45) + "\r\nLDesc " + x(5) + "\r\n",
       "Removing LDesc / ticket not changed"},
  };
  constexpr long long k_page = 4 << 10;
  constexpr long long k_fine_span = 1 << 20;
  constexpr long long k_coarse_step = 128 << 10;
  constexpr long long k_most = 32 << 20;
  constexpr long long k_loader_margin = 4 * k_page;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.not_changed);
    auto run_with = [&](long long limit) {
      ToolOptions options;
      options.address_space_limit = limit;
      return run_on(c.before, options);
    };
    // The least limit, to a page, with which the tool's own code runs.
    long long low = 0;
    long long high = k_most;
    ASSERT_TRUE(ran(run_with(high).run.exit_code));
    while (high - low > k_page) {
      long long middle = (low + high) / 2 / k_page * k_page;
      (ran(run_with(middle).run.exit_code) ? high : low) = middle;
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
        // Too little to load the program at all: a limit a few pages above
        // the least one may fail the loader again, where the randomised
        // layout of its mappings takes a page more, and never one further
        // above it.
        EXPECT_TRUE(failed_to_load(result.run.exit_code))
            << result.run.exit_code << ": " << result.run.err;
        EXPECT_LT(limit, high + k_loader_margin) << result.run.exit_code << ": " << result.run.err;
        EXPECT_EQ(result.run.out, "");
        EXPECT_EQ(result.after, c.before);
      }
    }
    EXPECT_GT(out_of_memory, 0);
    EXPECT_GT(out_of_memory_in_the_change, 0);
    EXPECT_GT(changed, 0);
  }
}

#ifdef BRIMTAL_TEST_SHIM
// Where no memory is left and the C++ runtime has no emergency pool for
// the exception that says so (it takes the pool with an allocation of its
// own before main, which a tight limit on memory fails), the memory the run
// holds back for it lets it say "out of memory", the ticket as it was.
TEST(Limits, SaysOutOfMemoryWithoutTheRuntimesEmergencyPool) {
  const std::string before = "Area A\r\nDesc " + x(100) + "\r\n";
  ToolOptions options;
  options.shim = "no-emergency-pool";
  TicketRun result = run_on(before, options);
  EXPECT_EQ(result.run.exit_code, 1);
  EXPECT_EQ(result.run.out, status("T.TIC", "ticket not changed"));
  EXPECT_EQ(result.run.err, "brimtal: T.TIC: out of memory\r\n");
  EXPECT_EQ(result.after, before);
}

// Once the ticket is changed, nothing allocates memory: a run that could
// get none from then on, and whose sync of the directory fails too, still
// says that the ticket holds its new bytes, and why the directory was not
// synced.
TEST(Limits, AllocatesNothingOnceTheTicketIsChanged) {
  struct Case {
    const char* name;
    std::string before;
    std::string ending;
    std::string err;
  };
  const Case cases[] = {
      {"append", "Desc d\r\n", k_inserted, ""},
      {"rewrite", k_wide_ldesc, k_replaced,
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
    EXPECT_EQ(result.after, c.before == k_wide_ldesc ? k_rewrapped : "Desc d\r\nLDesc d\r\n");
  }
}
#endif

#ifdef BRIMTAL_TEST_SHIM
// An append whose sync fails takes back exactly the bytes it wrote, also
// when it wrote them a few at a time, and also when no memory is left once
// they are written.
TEST(Limits, FailedAppendSyncTakesBackItsOwnBytes) {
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
#endif

// The first `size` bytes of a file.
std::string read_head(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot open " + path;
  std::string head(size, '\0');
  bool ok = ::pread(fd, head.data(), size, 0) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok ? head : "cannot read " + path;
}

// Times past 2038 fit in every build, the 32-bit ones too: a ticket last
// written then gets its LDesc line like any other.
TEST(Limits, ChangesTicketsWrittenAfter2038) {
  constexpr std::int64_t k_2040 = 2208988800;  // seconds since 1970
  TempDir dir;
  const std::string path = dir.file("T.TIC");
  write_file(path, "Area A\r\nDesc big file\r\n");
  struct timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(k_2040);
  ASSERT_EQ(static_cast<std::int64_t>(times[0].tv_sec), k_2040) << "times of 32 bits";
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun run = run_tool({"T.TIC"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, status("T.TIC", k_inserted));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(path), "Area A\r\nDesc big file\r\nLDesc big file\r\n");
}

// A ticket larger than any ticket is refused before a byte of it is read,
// at once, and left as it is: a sparse file another user made in an
// instant, its holes counted as bytes. Its size is judged whole in every
// build: in a 32-bit one, 4 GiB and 100 bytes are not 100 bytes.
TEST(Limits, RefusesATicketLargerThanAnyTicket) {
  const std::string head = "Area A\r\nDesc hello\r\n";
  for (const std::uint64_t size :
       {k_largest_ticket + 1, (std::uint64_t{1} << 32) + 100, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string path = dir.file("T.TIC");
    write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    ToolOptions options;
    options.cwd = dir.path();
    const auto start = std::chrono::steady_clock::now();
    ToolRun run = run_tool({"T.TIC"}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, status("T.TIC", "ticket not changed"));
    EXPECT_EQ(run.err, "brimtal: T.TIC: " + reason::too_large(k_largest_ticket) + "\r\n");
    EXPECT_LT(took, k_emulated ? std::chrono::seconds(5) : std::chrono::seconds(1));
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
    EXPECT_EQ(read_head(path, head.size()), head);
  }
}

}  // namespace
}  // namespace brimtal
