#include "ldesc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimtal {
namespace {

std::vector<std::string> split(const std::string& description) {
  Slots slots = split_description(description);
  return std::vector<std::string>(slots.texts.begin(), slots.texts.begin() + slots.count);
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

TEST(LdescLines, WritesKeywordTextAndCrLf) {
  EXPECT_EQ(ldesc_lines(" Fast 2D graphics library for text mode applications with sources"),
            "LDesc Fast 2D graphics library for text mode\r\n"
            "LDesc  applications with sources\r\n");
  EXPECT_EQ(ldesc_lines(""), "LDesc \r\n");
}

}  // namespace
}  // namespace brimtal
