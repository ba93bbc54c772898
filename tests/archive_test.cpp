// End-to-end: --diz, the long description taken from the FILE_ID.DIZ of
// the ZIP archive a ticket announces, with archives the tests make
// themselves, and every archive that cannot give one.
#include "archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "description.h"
#include "reasons.h"
#include "test_files.h"
#include "tool_run.h"
#include "zip_archive.h"

namespace brimtal {
namespace {

using namespace testing;

// The LDesc lines of `texts`, as a ticket holds them.
std::string ldesc(const std::vector<std::string>& texts) {
  std::string lines;
  for (const std::string& text : texts) lines += "LDesc " + text + "\r\n";
  return lines;
}

// The ticket's lines before its end; every case announces FOO.ZIP.
const std::string k_head = "Area TESTFILE\r\nFile FOO.ZIP\r\nDesc One line\r\n";

struct DizRun {
  ToolRun run;
  std::string before;
  std::string after;
  // Runs after the first, with --diz and without: the ticket after each.
  std::vector<ToolRun> again;
  std::vector<std::string> after_again;
};

// Makes the directory by `make`, which returns the bytes of the ticket
// T.TIC it holds, runs `brimtal --diz T.TIC`, then once with --diz and
// once without.
DizRun run_with_diz(const std::function<std::string(const TempDir&)>& make) {
  TempDir dir;
  DizRun result;
  result.before = make(dir);
  write_file(dir.file("T.TIC"), result.before);
  ToolOptions options;
  options.cwd = dir.path();
  result.run = run_tool({"--diz", "T.TIC"}, options);
  result.after = read_file(dir.file("T.TIC"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--diz", "T.TIC"}, std::vector<std::string>{"T.TIC"}}) {
    result.again.push_back(run_tool(args, options));
    result.after_again.push_back(read_file(dir.file("T.TIC")));
  }
  return result;
}

// The result is final: neither a run with --diz nor one without changes it.
void expect_final(const DizRun& result) {
  for (std::size_t i = 0; i < result.again.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "again with --diz" : "again without --diz");
    EXPECT_EQ(result.again[i].exit_code, 0);
    EXPECT_EQ(result.again[i].out, status("T.TIC", k_exists));
    EXPECT_EQ(result.again[i].err, "");
    EXPECT_EQ(result.after_again[i], result.after);
  }
}

// The DIZ's lines become the LDesc lines, cleaned: a final Ctrl-Z, CRs,
// ANSI sequences and control bytes gone, a code page's art and spaces kept,
// the blank lines at both ends dropped, every line kept however many, each
// longer than 45 bytes split as another tool's LDesc line is, with its own
// UTF-8 judged alone. The archive lies in lower case, as FidoNet names
// land; the ticket names it in upper case.
TEST(Diz, TakesTheLongDescriptionFromTheArchive) {
  struct Case {
    const char* name;
    std::string diz;
    std::vector<std::string> texts;
    std::string entry = "FILE_ID.DIZ";
    std::string end = "\r\n";  // how the ticket ends, after its Crc line
  };
  const std::string sixty_words = std::string(40, 'a') + " " + std::string(19, 'b');
  const Case cases[] = {
      {"three_lines_in_crlf_and_a_ctrl_z",
       "FOO v1.0\r\nA tool for sysops\r\nFreeware\r\n\x1a",
       {"FOO v1.0", "A tool for sysops", "Freeware"}},
      {"lf_ends_and_a_lower_case_entry", "one\ntwo\n", {"one", "two"}, "file_id.diz"},
      {"cp437_art_and_its_spaces",
       "\xdb\xdb\xb2\xb1 ARTZ \xb1\xb2\xdb\xdb\r\n  by   someone  \r\n",
       {"\xdb\xdb\xb2\xb1 ARTZ \xb1\xb2\xdb\xdb", "  by   someone  "}},
      {"ansi_escapes_and_control_bytes",
       "\x1b[0;1;33mYellow\x1b[0m text\x07\r\n\x1b[=7hwrap\x7f"
       "ped\r\n",
       {"Yellow text", "wrapped"}},
      {"twelve_lines",
       "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12\r\n",
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {"lines_of_sixty_bytes",
       sixty_words + "\r\n" + std::string(60, 'c') + "\r\n",
       {std::string(40, 'a'), " " + std::string(19, 'b'), std::string(45, 'c'),
        std::string(15, 'c')}},
      {"blank_lines_at_the_ends_and_between",
       "\r\n \t\r\nfirst\r\n\r\nsecond\r\n\t\r\n\r\n",
       {"first", "", "second"}},
      {"utf8_judged_for_each_line",
       std::string(44, 'x') + "\xc3\xa9\r\n" + std::string(44, 'y') + "\xe9z\r\n",
       {std::string(44, 'x'), "\xc3\xa9", std::string(44, 'y') + "\xe9", "z"}},
      {"a_ticket_whose_last_line_has_no_line_end", "one\r\n", {"one"}, "FILE_ID.DIZ", ""},
      {"a_ticket_that_ends_in_a_ctrl_z", "one\r\n", {"one"}, "FILE_ID.DIZ", "\r\n\x1a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = archive_of(c.diz, c.entry);
    const DizRun result = run_with_diz([&](const TempDir& dir) {
      write_file(dir.file("foo.zip"), archive);
      return k_head + crc_line(archive) + c.end;
    });
    EXPECT_EQ(result.run.exit_code, 2);
    EXPECT_EQ(result.run.out, status("T.TIC", k_inserted));
    EXPECT_EQ(result.run.err, "");
    EXPECT_EQ(result.after, k_head + crc_line(archive) + "\r\n" + ldesc(c.texts));
    expect_final(result);
  }
}

// Everywhere else the ticket gets what it gets without --diz, its Desc
// line's text; where the archive is there but its DIZ unusable, one line
// says why, and nothing is said where there is simply none.
TEST(Diz, FallsBackToTheDescLineWhereThereIsNoDizToUse) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string why;  // empty: nothing said
    std::string file_line = "File FOO.ZIP";
    std::optional<std::string> crc =
        std::nullopt;  // the Crc line; else the archive's, where one lies there
  };
  const std::string usable = archive_of("A DIZ to use\r\n");
  auto archive = [](std::string bytes, std::string name = "foo.zip") {
    return [bytes, name](const TempDir& dir) { write_file(dir.file(name), bytes); };
  };
  auto with_diz = [](ZipFile diz) {
    return zip_archive({ZipFile("FOO.EXE", "MZ program"), std::move(diz)}).bytes;
  };
  ZipFile encrypted("FILE_ID.DIZ", "secret", 8, 1);
  ZipFile bzip2("FILE_ID.DIZ", "BZh91AY&SY", 12);
  ZipFile broken("FILE_ID.DIZ", "one\r\n");
  broken.stream = std::string("\xff\xff not deflate", 14);
  // 100 MiB of zeros the directory says are 100 bytes: the reading stops
  // at the bound.
  ZipFile bomb("FILE_ID.DIZ", std::string(100, '\0'));
  bomb.stream = deflated(std::string(1 << 20, '\0'), 100);
  ZipArchive split = zip_archive({ZipFile("FILE_ID.DIZ", "one\r\n")});
  put16(&split.bytes, split.end + 4, 1);  // the end record lies on the second disk
  const std::string other_crc = "the archive's CRC-32 is not the one the ticket's Crc line gives";
  const Case cases[] = {
      {"no_file_line", archive(usable), "", "Path 2:5020/1"},
      {"no_such_archive", [](const TempDir&) {}, ""},
      {"no_zip", archive("ARJ\x60\xea and more"), ""},
      {"no_diz_in_it", archive(zip_archive({ZipFile("README.TXT", "hello")}).bytes), ""},
      {"a_diz_in_a_folder", archive(archive_of("In a folder\r\n", "DOCS/FILE_ID.DIZ")), ""},
      {"nothing_left_once_cleaned", archive(archive_of("\x1b[0m\r\n \t \r\n\x1a")), ""},
      {"another_crc", archive(usable), other_crc, "File FOO.ZIP", "Crc 12345678"},
      {"a_crc_that_is_no_number", archive(usable), other_crc, "File FOO.ZIP", "Crc 12G4"},
      {"cut_short", archive(usable.substr(0, usable.size() / 2)),
       std::string(reason::k_diz_damaged)},
      {"a_damaged_entry", archive(with_diz(broken)), std::string(reason::k_diz_damaged)},
      {"encrypted", archive(with_diz(encrypted)), std::string(reason::k_diz_encrypted)},
      {"another_method", archive(with_diz(bzip2)), std::string(reason::k_diz_unsupported)},
      {"split_over_several_disks", archive(split.bytes),
       std::string(reason::k_diz_archive_unsupported)},
      {"a_bomb", archive(with_diz(bomb)), reason::diz_too_large(k_diz_max)},
      {"a_name_in_another_directory", archive(usable, "sub/foo.zip"),
       std::string(reason::k_diz_no_plain_name), "File sub/foo.zip"},
      {"a_name_in_the_parent_directory", archive(usable), std::string(reason::k_diz_no_plain_name),
       "File ../foo.zip"},
      {"a_name_with_a_backslash", archive(usable), std::string(reason::k_diz_no_plain_name),
       "File sub\\foo.zip"},
      {"a_name_on_a_drive", archive(usable), std::string(reason::k_diz_no_plain_name),
       "File C:foo.zip"},
      {"a_name_cut_short_by_a_nul", archive(usable), std::string(reason::k_diz_no_plain_name),
       std::string("File foo.zip\0.txt", 17)},
      {"the_directory_itself", archive(usable), std::string(reason::k_diz_no_plain_name), "File ."},
      {"the_parent_directory", archive(usable), std::string(reason::k_diz_no_plain_name),
       "File .."},
      {"a_name_too_long_for_any_file", archive(usable), std::string(reason::k_diz_name_too_long),
       "File " + std::string(600, 'N')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DizRun result = run_with_diz([&](const TempDir& dir) {
      std::filesystem::create_directory(std::filesystem::u8path(dir.file("sub")));
      c.setup(dir);
      std::string crc = "Crc 00000000";
      if (c.crc) {
        crc = *c.crc;
      } else if (std::filesystem::is_regular_file(std::filesystem::u8path(dir.file("foo.zip")))) {
        crc = crc_line(read_file(dir.file("foo.zip")));
      }
      return "Area TESTFILE\r\n" + c.file_line + "\r\nDesc One line\r\n" + crc + "\r\n";
    });
    EXPECT_EQ(result.run.exit_code, 2);
    EXPECT_EQ(result.run.out, status("T.TIC", k_inserted));
    std::string shown = c.file_line.substr(c.file_line.find(' ') + 1);
    // A name longer than a record keeps is shown as far as it is kept, and
    // a control byte as an escape.
    if (shown.size() > k_description_kept) shown = shown.substr(0, k_description_kept - 1) + "...";
    if (const std::size_t nul = shown.find('\0'); nul != std::string::npos) {
      shown.replace(nul, 1, "\\x00");
    }
    EXPECT_EQ(result.run.err, c.why.empty() ? ""
                                            : "brimtal: T.TIC: the FILE_ID.DIZ of " + shown +
                                                  " was not used: " + c.why + "\r\n");
    EXPECT_EQ(result.after, result.before + "LDesc One line\r\n");
    expect_final(result);
  }
}

// A ticket that has its long description keeps it: with an LDesc line
// that fits, it is left as it is, and with an over-long one its lines are
// cut to the width; the archive's DIZ is not read, and nothing is said of
// it, however unusable.
TEST(Diz, LeavesTheLongDescriptionATicketHas) {
  const std::string good = archive_of("A DIZ to use\r\n");
  const std::string cut = good.substr(0, good.size() / 2);
  for (const std::string* archive : {&good, &cut}) {
    for (const std::string& ticket : {k_head + "LDesc Its own\r\n", k_head + k_wide_ldesc}) {
      SCOPED_TRACE(ticket);
      TempDir dir;
      write_file(dir.file("FOO.ZIP"), *archive);
      write_file(dir.file("T.TIC"), ticket);
      ToolOptions options;
      options.cwd = dir.path();
      const ToolRun run = run_tool({"--diz", "T.TIC"}, options);
      const bool wide = ticket.find(k_wide_ldesc) != std::string::npos;
      EXPECT_EQ(run.exit_code, wide ? 2 : 0);
      EXPECT_EQ(run.out, status("T.TIC", wide ? k_replaced : k_exists));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(read_file(dir.file("T.TIC")), wide ? k_head + k_rewrapped : ticket);
    }
  }
}

#ifndef _WIN32
// FidoNet names travel in upper case and land in lower: the archive is
// found by its name as written, else by the one name that is it but for
// the case of ASCII letters; where several are, none is chosen. (A
// Windows directory holds no two such names.)
TEST(Diz, FindsTheArchiveByItsNameInAnyCase) {
  struct Case {
    const char* name;
    std::vector<std::string> names;  // the archives in the directory, in order
    std::string why;                 // empty: the first archive's DIZ is used
  };
  const Case cases[] = {
      {"as_written", {"FOO.ZIP", "foo.zip"}, ""},
      {"in_another_case", {"Foo.Zip"}, ""},
      {"several_in_other_cases",
       {"foo.zip", "Foo.zip"},
       std::string(reason::k_diz_several_archives)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first;
    const DizRun result = run_with_diz([&](const TempDir& dir) {
      for (const std::string& name : c.names) {
        const std::string archive = archive_of("The DIZ of " + name + "\r\n");
        if (first.empty()) first = archive;
        write_file(dir.file(name), archive);
      }
      return k_head + crc_line(first) + "\r\n";
    });
    EXPECT_EQ(result.run.exit_code, 2);
    if (c.why.empty()) {
      EXPECT_EQ(result.run.err, "");
      EXPECT_EQ(result.after, result.before + ldesc({"The DIZ of " + c.names[0]}));
    } else {
      EXPECT_EQ(result.run.err,
                "brimtal: T.TIC: the FILE_ID.DIZ of FOO.ZIP was not used: " + c.why + "\r\n");
      EXPECT_EQ(result.after, result.before + "LDesc One line\r\n");
    }
    expect_final(result);
  }
}
#endif

}  // namespace
}  // namespace brimtal
