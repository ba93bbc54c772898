// What the scan decides a ticket needs, and the bytes a change writes:
// from tickets in memory.
#include "decision.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// The file a ticket announces: the first word of its first File line, and
// its first Crc line's CRC-32, as ticket processors write them.
TEST(Announced, TakesTheFirstFileAndCrcLines) {
  struct Case {
    std::string ticket;
    std::string name;
    bool has_crc;
    bool crc_read;
    std::uint32_t crc;
  };
  const std::string long_name(600, 'N');
  const Case cases[] = {
      {"Area A\r\nFile FOO.ZIP\r\nCrc 1A2B3C4D\r\n", "FOO.ZIP", true, true, 0x1a2b3c4d},
      {"crc 0\nfile foo.zip 12345\n", "foo.zip", true, true, 0},
      {"File\t \tFOO.ZIP\tmore\r\nCrc \t1a2b3c4d \r\nFile BAR.ZIP\r\nCrc 1\r\n", "FOO.ZIP", true,
       true, 0x1a2b3c4d},
      {"File FOO.ZIP\r\n", "FOO.ZIP", false, false, 0},
      {"Desc File FOO.ZIP\r\nFilename FOO.ZIP\r\n", "", false, false, 0},
      {"File\r\nCrc 123456789\r\n", "", true, false, 0},
      {"File FOO.ZIP\r\nCrc 0x12\r\n", "FOO.ZIP", true, false, 0},
      {"File FOO.ZIP\r\nCrc 12 34\r\n", "FOO.ZIP", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket);
    StringInput in(c.ticket, 5);
    Announced announced;
    std::string err;
    ASSERT_TRUE(announced_file(in, c.ticket.size(), &announced, &err)) << err;
    EXPECT_EQ(announced.name, c.name);
    EXPECT_TRUE(announced.name_whole);
    EXPECT_EQ(announced.has_crc, c.has_crc);
    EXPECT_EQ(announced.crc_read, c.crc_read);
    EXPECT_EQ(announced.crc, c.crc_read ? c.crc : 0u);
  }
  // A name longer than a record keeps, which no file has: only its start,
  // and so said; a long line whose name ends in time is whole.
  for (const std::string& rest : {long_name, "FOO.ZIP " + long_name}) {
    const std::string ticket = "File " + rest + "\r\n";
    StringInput in(ticket, 7);
    Announced announced;
    std::string err;
    ASSERT_TRUE(announced_file(in, ticket.size(), &announced, &err)) << err;
    const bool whole = rest != long_name;
    EXPECT_EQ(announced.name_whole, whole);
    EXPECT_EQ(announced.name, whole ? "FOO.ZIP" : rest.substr(0, k_description_kept - 1));
  }
}

}  // namespace
}  // namespace brimtal
