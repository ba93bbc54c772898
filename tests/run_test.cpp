// End-to-end: the built tool run on tickets in a fresh directory, comparing
// exit code, standard output, standard error and the ticket's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "random_text.h"
#include "test_files.h"
#include "tool_run.h"

namespace brimtal {
namespace {

using testing::fixture;
using testing::random_text;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;
using testing::ToolOptions;
using testing::ToolRun;
using testing::write_file;
using namespace testing;  // the texts and runs of tool_run.h

struct TicketCase {
  const char* name;
  std::string before;
  int exit_code;
  std::string ending;
  std::string after;
};

// 130 Cyrillic letters: 260 bytes, more than the 254 bytes a description
// was once cut to, and the LDesc lines they give: whole letters, 22 to a
// line.
const std::string k_zhe = "\xd0\xb6";
std::string zhe(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += k_zhe;
  return text;
}
const std::string k_cyrillic_ldesc = "LDesc " + zhe(22) + "\r\nLDesc " + zhe(22) + "\r\nLDesc " +
                                     zhe(22) + "\r\nLDesc " + zhe(22) + "\r\nLDesc " + zhe(22) +
                                     "\r\nLDesc " + zhe(20) + "\r\n";
// CP866 Cyrillic, which is no UTF-8: cut by bytes.
const std::string k_cp866 =
    "\xaf\xe0\xa8\xa2\xa5\xe2\xaf\xe0\xa8\xa2\xa5\xe2\xaf\xe0\xa8\xa2"
    "\xa5\xe2\xaf\xe0\xa8\xa2\xa5\xe2\xaf\xe0\xa8\xa2\xa5\xe2\xaf\xe0"
    "\xa8\xa2\xa5\xe2\xaf\xe0\xa8\xa2\xa5\xe2\xaf\xe0\xa8\xa2\xa5\xe2";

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
      // The tool's own lines are final wherever they stand, whatever the
      // other lines hold; one LDesc line more makes them another's.
      {"own_lines_amid_other_line_ends",
       "Area A\nDesc " + x(60) + "\n\n  Crc 1\nLDesc " + x(45) + "\r\nLDesc " + x(15) +
           "\r\nPw P\n",
       0, k_exists,
       "Area A\nDesc " + x(60) + "\n\n  Crc 1\nLDesc " + x(45) + "\r\nLDesc " + x(15) +
           "\r\nPw P\n"},
      {"own_lines_and_one_more",
       "Desc " + x(60) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(15) + "\r\nLDesc more\r\n", 2,
       k_replaced, "Desc " + x(60) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(15) + "\r\n"},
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
      // The whole description is wrapped, into ten lines at most.
      {"long_desc_whole", "Desc " + x(300) + "\r\n", 2, k_inserted,
       "Desc " + x(300) + "\r\n" + "LDesc " + x(45) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(45) +
           "\r\nLDesc " + x(45) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(45) + "\r\nLDesc " +
           x(30) + "\r\n"},
      {"longer_desc_ten_lines", "Desc " + x(500) + "\r\n", 2, k_inserted,
       "Desc " + x(500) + "\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 10; ++i) lines += "LDesc " + x(45) + "\r\n";
             return lines;
           }()},
      // Appended lines never join a last line without a line end.
      {"last_line_without_line_end", "Desc d\r\nCrc 1234", 2, k_inserted,
       "Desc d\r\nCrc 1234\r\nLDesc d\r\n"},
      {"final_ctrl_z_removed", "Desc d\r\n\x1a", 2, k_inserted, "Desc d\r\nLDesc d\r\n"},
      // UTF-8 text is never cut inside a character, on every path.
      {"utf8_append", "Desc " + zhe(130) + "\r\n", 2, k_inserted,
       "Desc " + zhe(130) + "\r\n" + k_cyrillic_ldesc},
      {"utf8_rewrite_with_desc", "LDesc " + x(50) + "\r\nDesc " + zhe(130) + "\r\n", 2, k_replaced,
       "Desc " + zhe(130) + "\r\n" + k_cyrillic_ldesc},
      {"utf8_rewrite_without_desc", "LDesc " + zhe(130) + "\r\n", 2, k_replaced, k_cyrillic_ldesc},
      {"cp866_cut_by_bytes", "Desc " + k_cp866 + "\r\n", 2, k_inserted,
       "Desc " + k_cp866 + "\r\nLDesc " + k_cp866.substr(0, 45) + "\r\nLDesc " +
           k_cp866.substr(45) + "\r\n"},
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

// A random ticket of any shape a real inbound holds: CR LF, LF or mixed line
// ends, blank and indented lines; a Desc line or none; no LDesc line, or
// another tool's, its first one over-long, with or without more after it;
// now and then a last line without a line end, or a final Ctrl-Z. Texts
// from 1 to 500 bytes, in the words random_text() makes.
std::string random_ticket(std::mt19937& random) {
  std::vector<std::string> lines = {"Area FILES", "File FILE.ZIP", "Crc 1234ABCD",
                                    "Path 2:5020/1 1 Fri Dec 18 2026 UTC"};
  auto insert = [&](std::string line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(random() % (lines.size() + 1)),
                 std::move(line));
  };
  if (random() % 4 != 0) insert("Desc " + random_text(random, 1 + random() % 500));
  const unsigned others = random() % 3;  // no LDesc, one, or several
  if (others > 0) {
    std::string ldesc = "LDesc " + random_text(random, 46 + random() % 450);
    for (unsigned more = others == 2 ? 1 + random() % 4 : 0; more > 0; --more) {
      ldesc += "\nLDesc " + random_text(random, 1 + random() % 80);
    }
    insert(ldesc);
  }
  for (unsigned blank = random() % 3; blank > 0; --blank) insert(random() % 2 ? "" : " \t ");
  const unsigned ends = random() % 3;  // CR LF, LF, mixed
  std::string ticket;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (random() % 5 == 0) ticket += "  ";
    std::string line = lines[i];
    for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 2)) {
      line.replace(at, 1, ends == 1 ? "\n" : "\r\n");
    }
    ticket += line;
    if (i + 1 < lines.size() || random() % 4 != 0) {
      ticket += ends == 0 || (ends == 2 && random() % 2 == 0) ? "\r\n" : "\n";
    }
  }
  if (random() % 6 == 0) ticket += '\x1a';
  return ticket;
}

// The tool's result is final: a run on a ticket it changed changes nothing
// more, whatever the ticket's shape and its description, so no later run
// loses a byte of the text it wrote. The ticket keeps its bytes and its
// time of change, and the run says that the long description exists.
TEST(Tool, ItsOwnResultIsFinal) {
  using std::filesystem::last_write_time;
  // The edges of a line's width, an address that is cut hard, and an
  // address before words in a ticket without Desc, given its LDesc lines by
  // another tool; then random tickets.
  const std::string address_then_words =
      "https://example.org/a/very/long/address/that/has/no/space/in/it/at/all/for/sure and then "
      "a description follows with many words that go on and on.";
  std::vector<std::string> tickets;
  for (const std::string& text :
       {x(44), x(45), x(46), x(45) + " " + x(44), x(2) + " " + x(60), address_then_words}) {
    tickets.push_back("Area A\r\nDesc " + text + "\r\n");
    tickets.push_back("Area A\r\nLDesc " + x(44) + " " + text + "\r\n");
  }
  std::mt19937 random(36);
  for (int i = 0; i < 200; ++i) tickets.push_back(random_ticket(random));
  for (const std::string& before : tickets) {
    SCOPED_TRACE(before);
    TempDir dir;
    const std::string path = dir.file("T.TIC");
    write_file(path, before);
    ASSERT_EQ(run_tool({path}).exit_code, 2);
    const std::string changed = read_file(path);
    const auto long_ago = last_write_time(std::filesystem::u8path(path)) - std::chrono::hours(8760);
    last_write_time(std::filesystem::u8path(path), long_ago);
    ToolRun again = run_tool({path});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, status(path, k_exists));
    EXPECT_EQ(read_file(path), changed);
    EXPECT_EQ(last_write_time(std::filesystem::u8path(path)), long_ago);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
  }
}

// Not one argument: the usage text, and what was wrong.
TEST(Tool, WrongArgumentCountPrintsUsageAndWhy) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "0"}, {{"a.tic", "b.tic"}, "2"}, {{"--help", "--version", "c.tic"}, "3"}};
  for (const auto& [args, given] : cases) {
    SCOPED_TRACE(given);
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, k_usage + "brimtal: one ticket expected, " + given + " given\r\n");
  }
}

// --help and --version answer on standard output and exit 0, their lines
// ended as the system's other programs end theirs; a ticket of that name is
// reached as ./--help. The help is a Linux user's; the usage text, the
// original's, stays for a refusal.
TEST(Tool, AnswersHelpAndVersion) {
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, help_text());
  EXPECT_EQ(help.err, "");
  ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, k_version);
  EXPECT_EQ(version.err, "");
  TempDir dir;
  write_file(dir.file("--help"), "Desc d\r\n");
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun ticket = run_tool({"./--help"}, options);
  EXPECT_EQ(ticket.exit_code, 2);
  EXPECT_EQ(ticket.out, status("./--help", k_inserted));
  EXPECT_EQ(read_file(dir.file("--help")), "Desc d\r\nLDesc d\r\n");
}

TEST(Tool, EchoesThePathAsGiven) {
  TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(dir.file("Sub"))));
  write_file(dir.file("Sub/File.TiC"), "Desc d\r\n");
  ToolOptions options;
  options.cwd = dir.path();
  ToolRun run = run_tool({"./Sub//File.TiC"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, status("./Sub//File.TiC", k_inserted));
}

// Any file name is used as it is: characters that mean something to a
// command interpreter run nothing, and a non-ASCII name works and is echoed
// as given, in UTF-8 (Windows passes it to the tool in UTF-16).
TEST(Tool, UsesAnyFileNameAsItIs) {
#ifdef _WIN32
  const std::string metacharacters = "a & copy nul pwned & b ^& %PATH% (c);d.tic";
#else
  const std::string metacharacters = "a;touch pwned;$(touch pwned2)&`touch pwned3`|b >NUL.tic";
#endif
  for (const std::string& name : {metacharacters, std::string(u8"Tïcket-Ünïcödé-€.TIC")}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_file(dir.file(name), "LDesc " + x(50) + "\r\nDesc d\r\n");
    ToolOptions options;
    options.cwd = dir.path();
    ToolRun run = run_tool({name}, options);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, status(name, k_replaced));
    EXPECT_EQ(read_file(dir.file(name)), "Desc d\r\nLDesc d\r\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
  }
}

// A ticket that cannot be opened gets the usage text and a line that says
// which one and why.
TEST(Tool, MissingTicketsAndDirectoriesAreNoTickets) {
  TempDir dir;
  std::filesystem::create_directory(std::filesystem::u8path(dir.file("dir.tic")));
  for (const auto& [path, reason] :
       {std::pair{dir.file("missing.tic"), std::string("No such file or directory")},
        std::pair{dir.file("dir.tic"), std::string("Is a directory")}}) {
    SCOPED_TRACE(path);
    ToolRun run = run_tool({path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
#ifdef _WIN32
    // In the system's own words, which differ between Windows and wine.
    const std::string start = k_usage + "brimtal: " + path + ": ";
    EXPECT_EQ(run.err.compare(0, start.size(), start), 0) << run.err;
    EXPECT_GT(run.err.size(), start.size() + 2);
    (void)reason;
#else
    EXPECT_EQ(run.err, k_usage + "brimtal: " + path + ": " + reason + "\r\n");
#endif
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"dir.tic"});
}

#ifdef _WIN32
// Devices and the device namespace are no tickets, and are never opened: a
// serial line is not raised, a volume not read.
TEST(Tool, DevicesAreNoTickets) {
  for (const char* device : {"NUL", "COM1", "CON", "\\\\.\\NUL",
                             "\\\\.\\C:", "\\\\?\\GLOBALROOT\\Device\\Null", "C:\\dir\\LPT1"}) {
    const std::string path = device;
    SCOPED_TRACE(path);
    ToolRun run = run_tool({path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, k_usage + "brimtal: " + path + ": not a regular file\r\n");
  }
}

// A standard output handle that the tool was given but that is no open
// handle of its own is set aside before the ticket is opened: the ticket,
// which might get the same number, never receives the status line. (Some
// of the numbers tried are the tool's standard input or error, which it
// inherits: writing the status line there is no harm.)
TEST(Tool, AStaleStandardHandleNeverBecomesTheTicket) {
  for (std::intptr_t stale = 4; stale <= 256; stale += 4) {
    SCOPED_TRACE(stale);
    TempDir dir;
    write_file(dir.file("T.TIC"), "Desc d\r\n");
    ToolOptions options;
    options.cwd = dir.path();
    options.stale_stdout = stale;
    ToolRun run = run_tool({"T.TIC"}, options);
    std::string after = read_file(dir.file("T.TIC"));
    if (run.exit_code == 2) {
      EXPECT_EQ(after, "Desc d\r\nLDesc d\r\n");
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(after, "Desc d\r\n");
    }
  }
}
#endif

}  // namespace
}  // namespace brimtal
