#include "ldesc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "random_text.h"
#include "wrap_io.h"

namespace brimtal {
namespace {

using testing::kept_wrap;
using testing::texts_of;
using testing::wrap_in_pieces;

// The texts of the lines the wrap makes of a lone Desc line's rest.
std::vector<std::string> split(const std::string& description) {
  return texts_of(ldesc_lines(description));
}

std::string x(std::size_t n) { return std::string(n, 'x'); }
std::string y(std::size_t n) { return std::string(n, 'y'); }

TEST(SplitDescription, WrapsAtTheLastUsableSpace) {
  struct Case {
    std::string description;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {" Fast 2D graphics library for text mode applications with sources",
       {"Fast 2D graphics library for text mode", " applications with sources"}},
      {" " + x(44), {x(44)}},
      {" " + x(45), {x(45), ""}},
      {" " + x(46), {x(45), "x"}},
      // A space as a slot's 1st or 2nd byte does not break it.
      {" ab " + y(60), {"ab", " " + y(44), y(16)}},
      {" a " + y(60), {"a " + y(43), y(17)}},
      // A space at the 45th byte breaks there.
      {" " + x(44) + " " + y(10), {x(44), " " + y(10)}},
      // Only the space character breaks a line, not a tab.
      {" " + x(20) + "\t" + x(30), {x(20) + "\t" + x(24), x(6)}},
      {"", {""}},
      {" ", {""}},
      // The first byte is skipped whatever it is.
      {"\tword", {"word"}},
      {"Xword", {"word"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.description), c.lines) << '\'' << c.description << '\'';
  }
}

TEST(SplitDescription, StopsAfterTenLines) {
  std::vector<std::string> lines = split(" " + x(600));
  EXPECT_EQ(lines, std::vector<std::string>(10, x(45)));
}

TEST(SplitDescription, SlotsStayWithinWidth) {
  // Words of every length up to one past the width, in one description.
  std::string description = " ";
  for (std::size_t n = 1; n <= 46; ++n) description += x(n) + " ";
  for (const std::string& line : split(description)) EXPECT_LE(line.size(), k_slot_width);
}

std::string repeat(const std::string& text, std::size_t n) {
  std::string result;
  for (std::size_t i = 0; i < n; ++i) result += text;
  return result;
}

// UTF-8 text is cut before a character, never inside one.
TEST(SplitDescription, HardCutsUtf8TextBetweenCharacters) {
  struct Case {
    std::string description;
    std::vector<std::string> lines;
  };
  const std::string zhe = "\xd0\xb6";            // Cyrillic, two bytes
  const std::string han = "\xe6\xbc\xa2";        // CJK, three bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // an emoji, four bytes
  const Case cases[] = {
      {" " + repeat(zhe, 30), {repeat(zhe, 22), repeat(zhe, 8)}},
      {" x" + repeat(zhe, 30), {"x" + repeat(zhe, 22), repeat(zhe, 8)}},
      {" " + repeat(han, 20), {repeat(han, 15), repeat(han, 5)}},
      {" x" + repeat(han, 20), {"x" + repeat(han, 14), repeat(han, 6)}},
      {" " + repeat(smile, 15), {repeat(smile, 11), repeat(smile, 4)}},
      // Breaks at spaces are as before.
      {" " + repeat(zhe, 10) + " " + repeat(zhe, 20), {repeat(zhe, 10), " " + repeat(zhe, 20)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.description), c.lines) << '\'' << c.description << '\'';
  }
}

// Every word of one kind of character, at every offset from a line's start:
// lines of whole characters, each as long as 45 bytes allow, that together
// hold the text.
TEST(SplitDescription, HardCutsEveryCharacterAtEveryOffset) {
  const std::string kinds[] = {"\xd0\xb6", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80",
                               "a\xd0\xb6\xe6\xbc\xa2\xf0\x9f\x98\x80"};
  for (const std::string& word : kinds) {
    for (std::size_t offset = 0; offset <= k_slot_width; ++offset) {
      const std::string text = x(offset) + repeat(word, 20);
      SCOPED_TRACE(text);
      std::vector<std::string> lines = split(" " + text);
      std::string joined;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), k_slot_width);
        joined += lines[i];
        if (i + 1 < lines.size()) {
          // The next line's first character did not fit.
          const unsigned char lead = static_cast<unsigned char>(text[joined.size()]);
          std::size_t next = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
          EXPECT_GT(lines[i].size() + next, k_slot_width);
        }
      }
      EXPECT_EQ(joined, text.substr(0, joined.size()));
      EXPECT_EQ(joined.size(), lines.size() == k_slot_count ? joined.size() : text.size());
    }
  }
}

// The whole description is wrapped, however long: as much of it as ten
// lines hold reaches the file list, and only what is left after them is
// dropped. This 300-byte one takes eight lines; cut to its first 254 bytes
// as it once was, it lost its last words, "sample configs for Linux, OS/2
// and DOS systems".
TEST(SplitDescription, WrapsTheWholeDescription) {
  const std::string description =
      " Collection of public domain utilities for the FidoNet sysop: message base packers, "
      "nodelist tools, ticket processors, mailer scripts, outbound cleaners, log analyzers and "
      "report generators. Everything comes with documentation in English and German, plus "
      "sample configs for Linux, OS/2 and DOS systems";
  EXPECT_EQ(
      split(description),
      (std::vector<std::string>{
          "Collection of public domain utilities for", " the FidoNet sysop: message base packers,",
          " nodelist tools, ticket processors, mailer",
          " scripts, outbound cleaners, log analyzers", " and report generators. Everything comes",
          " with documentation in English and German,",
          " plus sample configs for Linux, OS/2 and DOS", " systems"}));
  // Ten lines at most: of 1,000 bytes without a space, ten of 45.
  std::vector<std::string> lines = split(" " + x(1000));
  EXPECT_EQ(lines, std::vector<std::string>(k_slot_count, x(45)));
}

// Text that is not UTF-8 is cut by bytes, as it always was.
TEST(SplitDescription, CutsOtherTextByBytes) {
  struct Case {
    std::string description;
    std::vector<std::string> lines;
  };
  const std::string cp866 = repeat("\xaf\xe0\xa8\xa2\xa5\xe2", 10);  // CP866 Cyrillic
  const Case cases[] = {
      {" " + x(100), {x(45), x(45), x(10)}},
      {" " + cp866, {cp866.substr(0, 45), cp866.substr(45)}},
      {" " + cp866.substr(0, 50), {cp866.substr(0, 45), cp866.substr(45, 5)}},
      // A lone lead byte inside ASCII text.
      {" " + x(44) + "\xd0" + x(10), {x(44) + "\xd0", x(10)}},
      // An incomplete last character: no UTF-8.
      {" " + x(44) + "\xd0\xb6\xd0", {x(44) + "\xd0", "\xb6\xd0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = split(c.description);
    EXPECT_EQ(lines, c.lines) << '\'' << c.description << '\'';
  }
  // Sequences shaped like UTF-8 that it forbids: overlong forms, surrogates,
  // code points past U+10FFFF. Text holding one is cut by bytes.
  for (const std::string bad : {"\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf",
                                "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80"}) {
    std::vector<std::string> lines = split(" " + x(44) + bad + "abc");
    EXPECT_EQ(lines, (std::vector<std::string>{x(44) + bad.substr(0, 1), bad.substr(1) + "abc"}))
        << '\'' << bad << '\'';
  }
}

// A rest read piece by piece keeps only what ten lines can take, and wraps
// as the whole rest does: also where what decides how a hard cut falls (a
// byte that is no UTF-8) lies far past the kept bytes.
TEST(Description, WrapsAsTheWholeRestInTheSameMemory) {
  const std::string zhe = repeat("\xd0\xb6", 400);  // Cyrillic zhe, 2 bytes
  const std::string euro = repeat("\xe2\x82\xac", 300);
  const std::string rests[] = {
      " " + x(1000),
      " " + zhe,
      " " + zhe + "\xff",
      " " + zhe + "\xd0",
      " x" + euro,
      " " + euro + "\xed\xa0\x80",
      " \xff" + zhe,
      // A tenth line that takes the whole width, cut in UTF-8 text: the byte
      // after it, the last one kept, decides where the cut falls.
      " " + x(405) + repeat("\xd0\xb6", 30),
  };
  for (const std::string& rest : rests) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, rest.size()}) {
      Description description;
      for (std::size_t at = 0; at < rest.size(); at += piece) {
        description.append(std::string_view(rest).substr(at, piece));
      }
      SCOPED_TRACE(rest.substr(0, 10) + "... in pieces of " + std::to_string(piece));
      EXPECT_EQ(description.size(), rest.size());
      EXPECT_EQ(description.kept(), rest.substr(0, k_description_kept));
      EXPECT_EQ(kept_wrap(description), ldesc_lines(rest));
    }
  }
}

// The wrap gives the same lines whatever pieces the rest comes in, by
// either rule: a line is cut only once all the bytes that decide it are
// at hand.
TEST(Wrap, CutsTheSameWhateverThePieces) {
  std::mt19937 random(43);
  for (int i = 0; i < 2000; ++i) {
    const std::string rest = " " + testing::random_text(random, random() % 700);
    SCOPED_TRACE(rest);
    for (WrapRule rule : {WrapRule::desc, WrapRule::ldesc}) {
      const std::string whole = wrap_in_pieces(rest, rule, rest.size() + 1);
      for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{45}, std::size_t{46},
                                std::size_t{47}, std::size_t{100}}) {
        ASSERT_EQ(wrap_in_pieces(rest, rule, piece), whole) << "in pieces of " << piece;
      }
    }
  }
}

// The desc rule stops after the lines asked for: what is left of a Desc
// line's text when the ticket's ten lines are full.
TEST(Wrap, StopsAfterTheLinesAskedFor) {
  const std::string rest = " " + x(44) + " " + y(100);
  EXPECT_EQ(texts_of(wrap_in_pieces(rest, WrapRule::desc, 7, 2)),
            (std::vector<std::string>{x(44), " " + y(44)}));
  EXPECT_EQ(texts_of(wrap_in_pieces(rest, WrapRule::desc, 7, 1)), std::vector<std::string>{x(44)});
  EXPECT_EQ(wrap_in_pieces(rest, WrapRule::desc, 7, 0), "");
}

// Another tool's LDesc line: a text of at most a line's width stays as it
// is, leading spaces, art and emptiness included; a longer one becomes every
// line the wrap makes of it, however many, without the empty line after a
// final hard cut; its texts, joined, are the whole text.
TEST(Wrap, CutsAnLdescTextToTheWidthAndLosesNothing) {
  struct Case {
    const char* name;
    std::string rest;
    std::vector<std::string> texts;
  };
  const std::string zhe = "\xd0\xb6";
  const Case cases[] = {
      {"empty", "", {""}},
      {"a separator alone", " ", {""}},
      {"art with leading spaces", "    \xb0\xb1\xb2  art", {"   \xb0\xb1\xb2  art"}},
      {"45 bytes with spaces in them", " " + x(20) + " " + x(24), {x(20) + " " + x(24)}},
      {"45 bytes without a space", " " + x(45), {x(45)}},
      {"46 bytes", " " + x(46), {x(45), "x"}},
      {"90 bytes without a space", " " + x(90), {x(45), x(45)}},
      {"a tab separator", "\t" + x(50), {x(45), x(5)}},
      {"a wide line of words",
       " Handy disk tool 2.1 - repairs FAT12/FAT16 volumes, recovers",
       {"Handy disk tool 2.1 - repairs FAT12/FAT16", " volumes, recovers"}},
      {"a wide UTF-8 line", " " + repeat(zhe, 30), {repeat(zhe, 22), repeat(zhe, 8)}},
      {"more than ten lines", " " + x(600),
       [&] {
         std::vector<std::string> texts(13, x(45));
         texts.push_back(x(15));
         return texts;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts_of(wrap_in_pieces(c.rest, WrapRule::ldesc, 7)), c.texts);
  }
  // 100 KB of words in one line: lines of at most 45 bytes, the text whole.
  std::mt19937 random(100);
  const std::string text = testing::random_text(random, 100000);
  const std::vector<std::string> texts =
      texts_of(wrap_in_pieces(" " + text, WrapRule::ldesc, 4096));
  std::string joined;
  for (const std::string& line : texts) {
    EXPECT_LE(line.size(), k_slot_width);
    joined += line;
  }
  EXPECT_GT(texts.size(), 2000u);
  EXPECT_EQ(joined, text);
}

TEST(LdescLines, WritesKeywordTextAndCrLf) {
  EXPECT_EQ(ldesc_lines(" Fast 2D graphics library for text mode applications with sources"),
            "LDesc Fast 2D graphics library for text mode\r\n"
            "LDesc  applications with sources\r\n");
  EXPECT_EQ(ldesc_lines(""), "LDesc \r\n");
}

}  // namespace
}  // namespace brimtal
