// What the scan decides a ticket needs, and the bytes a change writes:
// from tickets in memory.
#include "decision.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_io.h"

namespace brimtal {
namespace {

using testing::StringInput;
using testing::StringOutput;

// The ticket `before` as the change the scan decides on leaves it.
std::string changed(const std::string& before, Need::Change* change) {
  StringInput in(before, 3);
  Need need;
  std::string err;
  EXPECT_TRUE(scan(in, before.size(), &need, &err)) << err;
  *change = need.change;
  if (need.change == Need::Change::append) return before + need.lines;
  if (need.change != Need::Change::replace) return before;
  StringOutput out;
  LineWriter writer(out, IoBuffer::k_page);
  EXPECT_TRUE(write_replaced(in, before.size(), need.lines, writer, &err)) << err;
  EXPECT_TRUE(writer.flush(&err)) << err;
  return out.text;
}

// The new lines follow the ticket's last line: never joined to a last line
// that has no line end, and in a ticket that ends in a Ctrl-Z, which an
// append cannot take away, in its place, through a replacement.
TEST(Scan, AddsTheLinesAfterTheLastLine) {
  struct Case {
    std::string before;
    Need::Change change;
    std::string after;
  };
  const Case cases[] = {
      {"Area A\r\n", Need::Change::append, "Area A\r\nLDesc \r\n"},
      {"Area A\n", Need::Change::append, "Area A\nLDesc \r\n"},
      {"", Need::Change::append, "LDesc \r\n"},
      {"Crc 1234", Need::Change::append, "Crc 1234\r\nLDesc \r\n"},
      {"Crc 1234\r", Need::Change::append, "Crc 1234\r\r\nLDesc \r\n"},
      // A final Ctrl-Z goes; the bytes before it stay as they are.
      {"Area A\r\n\x1a", Need::Change::replace, "Area A\r\nLDesc \r\n"},
      {"\x1a", Need::Change::replace, "LDesc \r\n"},
      {"Crc 1234\x1a", Need::Change::replace, "Crc 1234\r\nLDesc \r\n"},
      {"Crc\r1234\n\x1a", Need::Change::replace, "Crc\r1234\nLDesc \r\n"},
      {"\x1a\x1a", Need::Change::replace, "\x1a\r\nLDesc \r\n"},
      // A Ctrl-Z before the end is an ordinary byte.
      {"Crc 1\x1a\r\n", Need::Change::append, "Crc 1\x1a\r\nLDesc \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    Need::Change change = Need::Change::none;
    EXPECT_EQ(changed(c.before, &change), c.after);
    EXPECT_EQ(change, c.change);
  }
}

}  // namespace
}  // namespace brimtal
