/*
 * Checks diz_lines, which turns the raw bytes of a text into a list of cleaned lines. A table
 * pairs inputs with the exact lines expected, covering line ends, escape sequences, control bytes
 * and blank lines. A sweep over the 256 byte values then checks only which bytes survive, not how
 * the lines fall. Each input is a separate call, and the tests share no state.
 */
#include "diz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimtal {
namespace {

using Lines = std::vector<std::string>;

TEST(DizLines, CleansTheTextIntoLines) {
  struct Case {
    const char* what;
    std::string diz;
    Lines lines;
  };
  // A std::string rather than a literal, so that + in the table joins text: two literals cannot be
  // added.
  const std::string esc = "\x1b";
  // A CR inside a sequence leaves it whole, while LF or 0x7f there breaks it, so only the ESC goes
  // and "[1" stays as text. The control bytes row gives its length, 12, because without it the
  // string would end at the NUL after 10 bytes and the y would be lost.
  const Case cases[] = {
      {"LF ends", "BRIMTAL v1.1\nTicket tool\n", {"BRIMTAL v1.1", "Ticket tool"}},
      {"CR LF ends", "BRIMTAL v1.1\r\nTicket tool\r\n", {"BRIMTAL v1.1", "Ticket tool"}},
      {"no end after the last line", "one\r\ntwo", {"one", "two"}},
      {"a CR anywhere", "o\rne\r\r\ntwo\r", {"one", "two"}},
      {"a final Ctrl-Z", "one\r\ntwo\r\n\x1a", {"one", "two"}},
      {"a Ctrl-Z elsewhere, a control byte", "o\x1ane\r\n\x1a", {"one"}},
      {"colours", esc + "[0;1;33mYellow" + esc + "[0m plain\n", {"Yellow plain"}},
      {"a mode", esc + "[=7hwrapped\n", {"wrapped"}},
      {"cursor moves", esc + "[2J" + esc + "[1;1H" + esc + "[5Ctext" + esc + "[K\n", {"text"}},
      {"intermediate bytes", "a" + esc + "[1 qb" + esc + "[!pc", {"abc"}},
      {"a sequence with no parameters", esc + "[mtext", {"text"}},
      {"a CR inside a sequence", esc + "[1;3\r1mred", {"red"}},
      // An ESC that begins no whole sequence goes alone.
      {"no '['", esc + "(Btext", {"(Btext"}},
      {"a final byte missing", "text" + esc + "[1;31", {"text[1;31"}},
      {"a control byte in it", esc + "[1\n;31mx", {"[1", ";31mx"}},
      {"a byte that ends nothing", esc + "[1\x7fmx", {"[1mx"}},
      {"an ESC at the end", "text" + esc, {"text"}},
      {"two ESCs", esc + esc + "[1mx", {"x"}},
      {"control bytes", std::string("a\x01\x02\x07\x08\x0b\x0c\x1f\x7fz\0y", 12), {"azy"}},
      {"tabs stay", "\tindented\tand\ttabbed\t", {"\tindented\tand\ttabbed\t"}},
      {"CP437 art stays",
       "\xb0\xb1\xb2\xdb \xc9\xcd\xbb \x9b\xff",
       {"\xb0\xb1\xb2\xdb \xc9\xcd\xbb \x9b\xff"}},
      {"spaces at a line's end stay", "  text  \n", {"  text  "}},
      {"blank lines at the start and the end",
       "\r\n  \r\n\t\r\nfirst\r\n\r\n \t \r\nlast\r\n \r\n\r\n",
       {"first", "", " \t ", "last"}},
      {"lines blank once cleaned", esc + "[1m  \x01\r\ntext\r\n" + esc + "[0m\r\n", {"text"}},
      {"only blank lines", "\r\n \r\n\t\t\r\n", {}},
      {"only escapes", esc + "[0m" + esc + "[2J\x1a", {}},
      {"nothing", "", {}},
      {"a lone Ctrl-Z", "\x1a", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diz_lines(c.diz), c.lines) << c.what;
  }
}

// No byte of the 256 is kept that is a control byte but tab, whatever
// comes before or after it.
TEST(DizLines, KeepsNoControlByte) {
  // An int, since an unsigned char could never reach 256 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // The byte stands between letters, just before an ESC and inside a sequence. With 'm' the
    // sequence is whole and "xmymz" is left.
    const std::string diz = std::string("x") + c + "y" + c + "\x1b[" + c + "z";
    for (const std::string& line : diz_lines(diz)) {
      for (char kept : line) {
        // Where char is signed, 0xb0 is negative and would fail the test against 0x20 without this
        // conversion.
        const auto u = static_cast<unsigned char>(kept);
        EXPECT_TRUE(u == '\t' || (u >= 0x20 && u != 0x7f)) << byte << ": " << int{u};
      }
    }
  }
}

}  // namespace
}  // namespace brimtal
