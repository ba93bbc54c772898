// End-to-end: the built tool run on tickets in a fresh directory, comparing
// exit code, standard output, standard error and the ticket's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "description.h"
#include "random_text.h"
#include "reference.h"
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

std::string repeat(const std::string& text, std::size_t n) {
  std::string result;
  for (std::size_t i = 0; i < n; ++i) result += text;
  return result;
}

// A ticket whose long description another program wrote in lines wider
// than 45 bytes, and the lines a rewrite makes of them.
const std::string k_handy_disk_tool =
    "Area UTILS\r\nFile HDT21.ZIP\r\nDesc Handy disk tool\r\n"
    "LDesc Handy disk tool 2.1 - repairs FAT12/FAT16 volumes, recovers\r\n"
    "LDesc lost clusters and rebuilds damaged directories. Includes a\r\n"
    "LDesc full manual in English and German. Freeware, sources included.\r\n"
    "Crc 3A9F01C2\r\n";
const std::string k_handy_disk_tool_rewrapped =
    "LDesc Handy disk tool 2.1 - repairs FAT12/FAT16\r\n"
    "LDesc  volumes, recovers\r\n"
    "LDesc lost clusters and rebuilds damaged\r\n"
    "LDesc  directories. Includes a\r\n"
    "LDesc full manual in English and German. Freeware,\r\n"
    "LDesc  sources included.\r\n";

std::string without_desc(std::string ticket) {
  const std::size_t desc = ticket.find("Desc ");
  return ticket.erase(desc, ticket.find('\n', desc) + 1 - desc);
}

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
      // Lines a rewrite writes as they stand are final wherever they stand,
      // whatever the other lines hold; one line of another shape, and they
      // are rewritten.
      {"ldesc_of_45_is_final", "Area A\r\nLDesc " + x(45) + "\r\n", 0, k_exists,
       "Area A\r\nLDesc " + x(45) + "\r\n"},
      {"own_lines_amid_other_line_ends",
       "Area A\nDesc " + x(60) + "\n\n  Crc 1\nLDesc " + x(45) + "\r\nLDesc " + x(15) +
           "\r\nPw P\n",
       0, k_exists,
       "Area A\nDesc " + x(60) + "\n\n  Crc 1\nLDesc " + x(45) + "\r\nLDesc " + x(15) +
           "\r\nPw P\n"},
      {"own_lines_and_a_wide_one",
       "Desc " + x(60) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(15) + "\r\nLDesc " + x(50) +
           "\r\n",
       2, k_replaced,
       "Desc " + x(60) + "\r\nLDesc " + x(45) + "\r\nLDesc " + x(15) + "\r\nLDesc " + x(45) +
           "\r\nLDesc xxxxx\r\n"},
      {"own_lines_of_another_text_than_desc", "Desc d\r\nLDesc " + x(45) + "\r\nLDesc xxxxx\r\n", 0,
       k_exists, "Desc d\r\nLDesc " + x(45) + "\r\nLDesc xxxxx\r\n"},
      {"rewrite_with_two_desc_lines", "Desc one\r\nLDesc " + x(50) + "\r\nDesc two\r\n", 2,
       k_replaced, "Desc one\r\nDesc two\r\nLDesc " + x(45) + "\r\nLDesc xxxxx\r\n"},
      {"ldesc_in_capitals", "LDESC " + x(45) + "\r\nLDESC short\r\n", 2, k_replaced,
       "LDesc " + x(45) + "\r\nLDesc short\r\n"},
      {"ldesc_with_a_tab", "LDesc\t" + x(45) + "\r\n", 2, k_replaced, "LDesc " + x(45) + "\r\n"},
      // Another tool's wide long description keeps every word: its lines
      // are cut to the width, one after another; the Desc line plays no part.
      {"wide_ldesc_lines_with_desc", k_handy_disk_tool, 2, k_replaced,
       "Area UTILS\r\nFile HDT21.ZIP\r\nDesc Handy disk tool\r\nCrc 3A9F01C2\r\n" +
           k_handy_disk_tool_rewrapped},
      {"wide_ldesc_lines_without_desc", without_desc(k_handy_disk_tool), 2, k_replaced,
       "Area UTILS\r\nFile HDT21.ZIP\r\nCrc 3A9F01C2\r\n" + k_handy_disk_tool_rewrapped},
      {"wide_ldesc_then_desc", "LDesc " + x(50) + "\r\nDesc Short text\r\n", 2, k_replaced,
       "Desc Short text\r\nLDesc " + x(45) + "\r\nLDesc xxxxx\r\n"},
      {"ldesc_lines_amid_other_lines",
       "Area A\r\nLDesc " + x(50) + "\r\nCrc 1\r\nLDesc two\r\nPath p\r\n", 2, k_replaced,
       "Area A\r\nCrc 1\r\nPath p\r\nLDesc " + x(45) + "\r\nLDesc xxxxx\r\nLDesc two\r\n"},
      // Art keeps its leading spaces and code-page bytes, and an empty line
      // stays an empty line.
      {"art_and_an_empty_line",
       "LDesc " + x(50) + "\r\nLDesc    *** ART ***\r\nLDesc\r\nLDesc  \xb0\xb1\xb2\r\n", 2,
       k_replaced,
       "LDesc " + x(45) +
           "\r\nLDesc xxxxx\r\nLDesc    *** ART ***\r\nLDesc \r\nLDesc  "
           "\xb0\xb1\xb2\r\n"},
      // Every Desc line reaches the long description, one after another.
      {"every_desc_line",
       "Desc First line of a long description\r\nDesc second line\r\nDesc third and last line\r\n",
       2, k_inserted,
       "Desc First line of a long description\r\nDesc second line\r\nDesc third and last "
       "line\r\nLDesc First line of a long description\r\nLDesc second line\r\nLDesc third and "
       "last line\r\n"},
      {"desc_lines_past_ten_lines", "Desc " + x(400) + "\r\nDesc " + x(100) + "\r\nDesc z\r\n", 2,
       k_inserted,
       "Desc " + x(400) + "\r\nDesc " + x(100) + "\r\nDesc z\r\n" +
           repeat("LDesc " + x(45) + "\r\n", 8) + "LDesc " + x(40) + "\r\nLDesc " + x(45) + "\r\n"},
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
       "Area FILES\r\ndesc lower case\r\nCrc ABCD\r\nPath 1:2/3\r\nLDesc " + x(45) +
           "\r\nLDesc x\r\nLDesc two\r\nLDesc three\r\n"},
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
      {"utf8_rewrite_with_desc", "LDesc " + zhe(130) + "\r\nDesc d\r\n", 2, k_replaced,
       "Desc d\r\n" + k_cyrillic_ldesc},
      {"utf8_rewrite_without_desc", "LDesc " + zhe(130) + "\r\n", 2, k_replaced, k_cyrillic_ldesc},
      {"cp866_cut_by_bytes", "Desc " + k_cp866 + "\r\n", 2, k_inserted,
       "Desc " + k_cp866 + "\r\nLDesc " + k_cp866.substr(0, 45) + "\r\nLDesc " +
           k_cp866.substr(45) + "\r\n"},
  };
}

TEST(Edits, EditsTickets) {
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

TEST(Edits, SecondRunFindsTheLdescItWrote) {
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
// ends, blank and indented lines; no Desc line, one or several; no LDesc
// line, or another tool's, any number of them anywhere, of 0 to 500 bytes,
// the first now and then over-long; now and then a last line without a
// line end, or a final Ctrl-Z. Texts in the words random_text() makes:
// ASCII, UTF-8, a code page's.
std::string random_ticket(std::mt19937& random) {
  std::vector<std::string> lines = {"Area FILES", "File FILE.ZIP", "Crc 1234ABCD",
                                    "Path 2:5020/1 1 Fri Dec 18 2026 UTC"};
  auto insert = [&](std::string line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(random() % (lines.size() + 1)),
                 std::move(line));
  };
  for (unsigned desc = random() % 4 == 0 ? 0 : 1 + random() % 3; desc > 0; --desc) {
    insert("Desc " + random_text(random, 1 + random() % 300));
  }
  if (random() % 3 != 0) {
    // The first is as wide as another tool may make it; the others are
    // anywhere, of any width.
    std::string first = "LDesc " + random_text(random, random() % 2 ? 46 + random() % 450 : 45);
    const unsigned more = random() % 6;
    lines.push_back(first);
    std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(random() % lines.size()),
                lines.end() - 1, lines.end());
    for (unsigned i = 0; i < more; ++i) {
      const std::size_t size = random() % 501;
      insert((random() % 8 == 0 ? "ldesc" : "LDesc") +
             (size == 0 ? std::string() : " " + random_text(random, size)));
    }
  }
  for (unsigned blank = random() % 3; blank > 0; --blank) insert(random() % 2 ? "" : " \t ");
  const unsigned ends = random() % 3;  // CR LF, LF, mixed
  std::string ticket;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (random() % 5 == 0) ticket += "  ";
    ticket += lines[i];
    if (i + 1 < lines.size() || random() % 4 != 0) {
      ticket += ends == 0 || (ends == 2 && random() % 2 == 0) ? "\r\n" : "\n";
    }
  }
  if (random() % 6 == 0) ticket += '\x1a';
  return ticket;
}

// The texts of a ticket's lines of one keyword, each its rest after the one
// separating byte, joined in order; and how many there are.
struct Joined {
  std::string text;
  std::size_t count = 0;
  std::size_t widest = 0;
};
Joined joined(const std::string& ticket, bool (*is)(const reference::Line&)) {
  Joined result;
  for (const reference::Line& line : reference::records(ticket)) {
    if (!is(line)) continue;
    const std::string text = reference::text_of(line);
    result.text += text;
    result.widest = std::max(result.widest, text.size());
    ++result.count;
  }
  return result;
}

// No run loses a word of a long description, and the tool's result is
// final. A run that changes a ticket writes LDesc lines of at most 45 bytes
// of text: together, the texts of the old LDesc lines (a rewrite), or of
// the Desc lines, as far as ten lines take them (an append). A second run
// changes nothing more, whatever the ticket's shape: the ticket keeps its
// bytes and its time of change, and the run says that the long
// description exists.
TEST(Edits, KeepsEveryWordAndItsOwnResultIsFinal) {
  using std::filesystem::last_write_time;
  // The edges of a line's width, an address that is cut hard, and an
  // address before words, as a Desc line and as another tool's LDesc line;
  // then random tickets.
  const std::string address_then_words =
      "https://example.org/a/very/long/address/that/has/no/space/in/it/at/all/for/sure and then "
      "a description follows with many words that go on and on.";
  std::vector<std::string> tickets;
  for (const std::string& text :
       {x(44), x(45), x(46), x(45) + " " + x(44), x(2) + " " + x(60), address_then_words}) {
    tickets.push_back("Area A\r\nDesc " + text + "\r\n");
    tickets.push_back("Area A\r\nLDesc " + x(44) + " " + text + "\r\n");
  }
  std::mt19937 random(43);
  for (int i = 0; i < 300; ++i) tickets.push_back(random_ticket(random));
  int changed = 0;
  for (const std::string& before : tickets) {
    SCOPED_TRACE(before);
    TempDir dir;
    const std::string path = dir.file("T.TIC");
    write_file(path, before);
    const int code = run_tool({path}).exit_code;
    const std::string after = read_file(path);
    const Joined old_ldesc = joined(before, reference::is_ldesc);
    const Joined new_ldesc = joined(after, reference::is_ldesc);
    if (code == 0) {
      EXPECT_EQ(after, before);
    } else {
      ASSERT_EQ(code, 2);
      ++changed;
      EXPECT_LE(new_ldesc.widest, k_slot_width);
      if (old_ldesc.count > 0) {
        EXPECT_EQ(new_ldesc.text, old_ldesc.text);
      } else {
        const Joined desc = joined(before, reference::is_desc);
        EXPECT_EQ(desc.text.compare(0, new_ldesc.text.size(), new_ldesc.text), 0);
        if (new_ldesc.count < k_slot_count) {
          EXPECT_EQ(new_ldesc.text, desc.text);
        }
      }
    }
    const auto long_ago = last_write_time(std::filesystem::u8path(path)) - std::chrono::hours(8760);
    last_write_time(std::filesystem::u8path(path), long_ago);
    ToolRun again = run_tool({path});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, status(path, k_exists));
    EXPECT_EQ(read_file(path), after);
    EXPECT_EQ(last_write_time(std::filesystem::u8path(path)), long_ago);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"T.TIC"});
  }
  // Most tickets need a change: the properties are not held by tickets
  // left alone.
  EXPECT_GT(changed, static_cast<int>(tickets.size()) / 2);
}

// A long description of 100 KB in one LDesc line, as a reader's stress test
// found in the wild, keeps every byte: in lines of 45 bytes, as many as it
// takes.
TEST(Edits, KeepsAWholeHundredKilobyteLongDescription) {
  std::mt19937 random(100);
  const std::string text = random_text(random, 100000);
  TicketRun result = run_on("Area A\r\nLDesc " + text + "\r\nCrc 1\r\n");
  EXPECT_EQ(result.run.exit_code, 2);
  EXPECT_EQ(result.run.out, status("T.TIC", k_replaced));
  const Joined ldesc = joined(result.after, reference::is_ldesc);
  EXPECT_EQ(ldesc.text, text);
  EXPECT_LE(ldesc.widest, k_slot_width);
  EXPECT_GT(ldesc.count, 2000u);
  EXPECT_EQ(result.after.compare(0, 15, "Area A\r\nCrc 1\r\n"), 0);
}

// Not one argument: the usage text, and what was wrong. A --diz before the
// ticket is no argument counted; one after it is.
TEST(CommandLine, WrongArgumentCountPrintsUsageAndWhy) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "0"},        {{"a.tic", "b.tic"}, "2"},          {{"--help", "--version", "c.tic"}, "3"},
      {{"--diz"}, "0"}, {{"--diz", "a.tic", "b.tic"}, "2"}, {{"a.tic", "--diz"}, "2"}};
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
TEST(CommandLine, AnswersHelpAndVersion) {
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
#ifndef _WIN32
  // An answer that cannot be written fails, and says why.
  ToolOptions full;
  full.stdout_path = "/dev/full";
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    ToolRun failed = run_tool({option}, full);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "brimtal: standard output: No space left on device\r\n");
  }
#endif
}

// An argument that looks like an option and is none, as a Linux user
// types one, is refused as an unknown option, with the usage text as
// always; a ticket whose name begins with "-" is a ticket all the same.
TEST(CommandLine, RefusesAnUnknownOption) {
  TempDir dir;
  ToolOptions options;
  options.cwd = dir.path();
  for (const std::string option : {"-h", "--verison", "-"}) {
    SCOPED_TRACE(option);
    ToolRun run = run_tool({option}, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, k_usage + "brimtal: unknown option " + option + "; see brimtal --help\r\n");
  }
  write_file(dir.file("-x.tic"), "Desc d\r\n");
  ToolRun ticket = run_tool({"-x.tic"}, options);
  EXPECT_EQ(ticket.exit_code, 2);
  EXPECT_EQ(ticket.out, status("-x.tic", k_inserted));
  EXPECT_EQ(read_file(dir.file("-x.tic")), "Desc d\r\nLDesc d\r\n");
}

TEST(CommandLine, EchoesThePathAsGiven) {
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
TEST(CommandLine, UsesAnyFileNameAsItIs) {
#ifdef _WIN32
  const std::string metacharacters = "a & copy nul pwned & b ^& %PATH% (c);d.tic";
#else
  const std::string metacharacters = "a;touch pwned;$(touch pwned2)&`touch pwned3`|b >NUL.tic";
#endif
  for (const std::string& name : {metacharacters, std::string(u8"Tïcket-Ünïcödé-€.TIC")}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_file(dir.file(name), k_wide_ldesc);
    ToolOptions options;
    options.cwd = dir.path();
    ToolRun run = run_tool({name}, options);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, status(name, k_replaced));
    EXPECT_EQ(read_file(dir.file(name)), k_rewrapped);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
  }
}

// A ticket that cannot be opened gets the usage text and a line that says
// which one and why.
TEST(CommandLine, MissingTicketsAndDirectoriesAreNoTickets) {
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
TEST(CommandLine, DevicesAreNoTickets) {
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
TEST(CommandLine, AStaleStandardHandleNeverBecomesTheTicket) {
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
