#include "ticket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "memory_io.h"

namespace brimtal {
namespace {
// Bytes allocated with operator new while counting is on, in this test
// program.
std::size_t g_allocated = 0;
bool g_counting = false;
}  // namespace
}  // namespace brimtal

// Counts what the code under test allocates, for the memory test below.
void* operator new(std::size_t size) {
  if (brimtal::g_counting) brimtal::g_allocated += size;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The array form too: a sanitizer's runtime does not route it through the
// one above.
void* operator new[](std::size_t size) { return operator new(size); }
// And the aligned form, which the reader's and writer's buffers use.
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (brimtal::g_counting) brimtal::g_allocated += size;
  auto align = static_cast<std::size_t>(alignment);
  std::size_t rounded = (size + align - 1) / align * align;
#ifdef _WIN32
  void* memory = _aligned_malloc(rounded == 0 ? align : rounded, align);
#else
  void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded);
#endif
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void operator delete[](void* memory, std::align_val_t) noexcept {
#ifdef _WIN32
  _aligned_free(memory);
#else
  std::free(memory);
#endif
}
// Memory from the operator new above goes back to free(); GCC, seeing that
// new inlined, takes the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace brimtal {
namespace {

using testing::NullOutput;
using testing::StringInput;
using testing::StringOutput;

// The records of `bytes`: "Desc=rest", "LDesc=rest" or "other", the rest
// followed by "[cut]" when the line went on past it, and what a copying read
// writes.
struct Read {
  std::vector<std::string> records;
  std::string copy;
};

Read read_records(const std::string& bytes, std::size_t chunk,
                  std::size_t buffer = k_io_buffer_size) {
  StringInput in(bytes, chunk);
  StringOutput out;
  LineWriter copy(out, buffer);
  RecordReader reader(in, buffer);
  Read result;
  Record record;
  while (reader.next(&record, &copy)) {
    switch (record.keyword) {
      case Keyword::desc:
        result.records.push_back("Desc=" + std::string(record.rest.kept()));
        break;
      case Keyword::ldesc:
        result.records.push_back("LDesc=" + std::string(record.rest.kept()));
        break;
      case Keyword::file:
        result.records.push_back("File=" + std::string(record.rest.kept()));
        break;
      case Keyword::crc:
        result.records.push_back("Crc=" + std::string(record.rest.kept()));
        break;
      case Keyword::other:
        result.records.push_back("other");
        break;
    }
  }
  EXPECT_FALSE(reader.failed());
  std::string err;
  EXPECT_TRUE(copy.flush(&err)) << err;
  result.copy = out.text;
  return result;
}

struct RecordCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> records;
  std::string copy;
};

const std::string k_300 = std::string(300, 'a');

const RecordCase k_record_cases[] = {
    {"desc_line", "Desc Some text\r\n", {"Desc= Some text"}, "Desc Some text\r\n"},
    {"indented_ldesc_tab", "  LDesc\tx\n", {"LDesc=\tx"}, ""},
    {"cr_inside_line_joins", "ab\rcd\n", {"other"}, "abcd\r\n"},
    {"cr_inside_keyword_joins", "De\rsc x\r\n", {"Desc= x"}, "Desc x\r\n"},
    {"keyword_then_lf", "Desc\nArea A\n", {"Desc=", "other"}, "Desc\r\nArea A\r\n"},
    {"keyword_ends_file", "Desc", {"Desc="}, "Desc\r\n"},
    {"keyword_then_cr_ends_file", "Desc\r", {"Desc="}, "Desc\r\n"},
    {"last_line_without_lf", "Path 1:2/3 x", {"other"}, "Path 1:2/3 x\r\n"},
    {"final_ctrl_z_dropped", "Area A\r\n\x1a", {"other"}, "Area A\r\n"},
    {"final_ctrl_z_after_text", "Crc 12\x1a", {"Crc= 12"}, "Crc 12\r\n"},
    {"inner_ctrl_z_kept",
     "Crc 1\x1a"
     "2\r\n",
     {"Crc= 1\x1a"
      "2"},
     "Crc 1\x1a"
     "2\r\n"},
    {"only_last_of_two_ctrl_z", "\x1a\x1a", {"other"}, "\x1a\r\n"},
    {"ctrl_z_before_cr_kept", "Crc 1\x1a\r", {"Crc= 1\x1a"}, "Crc 1\x1a\r\n"},
    {"blank_and_space_lines_vanish", "\r\n \t\n\v\f\r\nArea A\n\n", {"other"}, "Area A\r\n"},
    {"double_cr", "Area A\r\r\n", {"other"}, "Area A\r\n"},
    {"form_feed_separator", "Desc\fx\n", {"Desc=\fx"}, "Desc\fx\r\n"},
    {"case_folding",
     "desc a\nDESC b\nlDeSc c\nLDESC d\n",
     {"Desc= a", "Desc= b", "LDesc= c", "LDesc= d"},
     "desc a\r\nDESC b\r\n"},
    {"file_and_crc",
     "File A.ZIP\nCRC 1a2B3c4D\nFiles x\n",
     {"File= A.ZIP", "Crc= 1a2B3c4D", "other"},
     "File A.ZIP\r\nCRC 1a2B3c4D\r\nFiles x\r\n"},
    {"whole_keywords_only",
     "Descr x\nLDescr y\nDes z\n",
     {"other", "other", "other"},
     "Descr x\r\nLDescr y\r\nDes z\r\n"},
    {"non_ascii_not_folded",
     "\xc4"
     "esc x\n\xe4"
     "esc y\n",
     {"other", "other"},
     "\xc4"
     "esc x\r\n\xe4"
     "esc y\r\n"},
    {"high_bytes_in_rest", "LDesc \xb0\xdb\xb1\n", {"LDesc= \xb0\xdb\xb1"}, ""},
    {"empty_input", "", {}, ""},
    {"only_whitespace", " \r\n\t\r\n", {}, ""},
    // A line is one record however long its rest: nothing after the 254th
    // byte is read as a keyword of its own, and a Desc line's rest is kept
    // as far as ten LDesc lines reach, the copy is whole.
    {"long_rest_is_one_record",
     "Area " + k_300 + " desc Foo\r\nDesc " + k_300 + "\r\n",
     {"other", "Desc= " + k_300},
     "Area " + k_300 + " desc Foo\r\nDesc " + k_300 + "\r\n"},
    {"long_desc_kept_as_far_as_ten_lines_reach",
     "Desc " + std::string(600, 'd') + "\r\n",
     {"Desc= " + std::string(451, 'd')},
     "Desc " + std::string(600, 'd') + "\r\n"},
    {"rest_of_exactly_the_limit",
     "LDesc " + k_300.substr(0, 253) + "\r\n",
     {"LDesc= " + k_300.substr(0, 253)},
     ""},
    {"long_rest_crs_not_counted",
     "Desc " + std::string(253, '\r') + "ab\n",
     {"Desc= ab"},
     "Desc ab\r\n"},
    {"long_keyword_read_whole",
     k_300 + " x\r\nDesc y\n",
     {"other", "Desc= y"},
     k_300 + " x\r\nDesc y\r\n"},
    {"long_keyword_ends_file", "LDesc1" + k_300, {"other"}, "LDesc1" + k_300 + "\r\n"},
};

class RecordReaderTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RecordReaderTest, ReadsRecordsAndCopiesLines) {
  for (const RecordCase& c : k_record_cases) {
    SCOPED_TRACE(c.name);
    Read read = read_records(c.bytes, GetParam());
    EXPECT_EQ(read.records, c.records);
    EXPECT_EQ(read.copy, c.copy);
  }
}

// next_known() finds the same Desc and LDesc records as next() and, when
// copying, writes the same bytes, however the lines between them look.
TEST_P(RecordReaderTest, NextKnownAgreesWithNext) {
  // Beside the table, runs of lines the bulk copy takes and lines it must
  // leave to next(): a bare LF, a stray CR, indentation, a D or L keyword.
  const std::string mixed =
      "Area A\r\nPath 1\r\nSeenby 2\r\nCrc 3\nPath 4\r\r\n  Path 5\r\n"
      "Dummy 6\r\nldesc 7\r\nLongKeyword 8\r\nDesc 9\r\nPath 10\r\nX";
  // And lines of every length, so that each irregular line falls at every
  // place of the 16-byte blocks the bulk reading works in.
  std::string long_mixed;
  for (std::size_t i = 0; i < 400; ++i) {
    std::string line = (i % 29 == 0   ? "  Path "
                        : i % 31 == 0 ? "Desc "
                                      : "Path ") +
                       std::string(i % 37, 'p');
    long_mixed += line + (i % 17 == 0   ? "\n"
                          : i % 23 == 0 ? "\r\r\n"
                          : i % 19 == 0 ? "\rx\r\n"
                                        : "\r\n");
  }
  std::vector<std::string> inputs = {mixed, long_mixed};
  for (const RecordCase& c : k_record_cases) inputs.push_back(c.bytes);
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes.substr(0, 40));
    Read all = read_records(bytes, GetParam());
    std::vector<std::string> known;
    for (const std::string& record : all.records) {
      if (record.rfind("Desc=", 0) == 0 || record.rfind("LDesc=", 0) == 0) known.push_back(record);
    }
    for (bool copying : {false, true}) {
      StringInput in(bytes, GetParam());
      StringOutput out;
      LineWriter copy(out);
      RecordReader reader(in);
      Record record;
      std::vector<std::string> found;
      while (reader.next_known(&record, copying ? &copy : nullptr)) {
        std::string name = record.keyword == Keyword::desc ? "Desc=" : "LDesc=";
        found.push_back(name + std::string(record.rest.kept()));
      }
      EXPECT_FALSE(reader.failed());
      EXPECT_EQ(found, known);
      std::string err;
      EXPECT_TRUE(copy.flush(&err));
      EXPECT_EQ(out.text, copying ? all.copy : "");
    }
  }
}

// The bulk copy of a rewrite takes runs of plain lines 64 bytes at a time,
// and must stop at every line it has to leave to next(): a blank line, a
// line of whitespace only, a Desc line and an LDesc line, wherever in a
// 64-byte block the line begins. The copy is held to what the lines say it
// must be, worked out here, line by line: every line kept but blank ones and
// LDesc lines.
TEST(RecordReader, BulkCopyStopsAtEveryLineItMustLookAt) {
  struct Kind {
    const char* name;
    std::string line;  // as it stands in the ticket
    std::string copy;  // what the copy makes of it
  };
  const Kind kinds[] = {
      {"blank", "\r\n", ""},
      {"whitespace_only", " \t\v\f \r\n", ""},
      {"indented", "  Path 9\r\n", "Path 9\r\n"},
      {"desc", "Desc d\r\n", "Desc d\r\n"},
      {"ldesc", "LDesc l\r\n", ""},
      {"lower_case_ldesc", "ldesc l\r\n", ""},
  };
  // Plain lines of `size` bytes in all: "P", letters and CR LF, 40 bytes
  // each but the last.
  auto plain = [](std::size_t size) {
    std::string lines;
    while (size > 0) {
      std::size_t line = size <= 43 ? size : 40;
      lines += "P" + std::string(line - 3, 'a') + "\r\n";
      size -= line;
    }
    return lines;
  };
  for (const Kind& kind : kinds) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      if (offset == 1 || offset == 2) continue;  // no line is that short
      const std::string before = plain(offset);
      SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(offset));
      const std::string after = plain(200);
      const std::string bytes = before + kind.line + after;
      StringInput in(bytes, 65536);
      StringOutput out;
      LineWriter copy(out);
      RecordReader reader(in);
      Record record;
      while (reader.next_known(&record, &copy)) {
      }
      std::string err;
      EXPECT_TRUE(copy.flush(&err));
      EXPECT_EQ(out.text, before + kind.copy + after);
    }
  }
}

// Where each record begins: a reader started there, or one restarted there,
// reads the same records from it on as the first reader does, whatever
// line ends, stray CRs, indentation and Ctrl-Z bytes lie before it.
TEST_P(RecordReaderTest, ReadsOnFromWhereARecordBegins) {
  std::string bytes;
  for (const RecordCase& c : k_record_cases) bytes += c.bytes + "\r\n";
  bytes += "  LDesc \x1a\r\n\r\n\tDesc last\x1a";
  auto records_from = [&](RecordReader& reader) {
    std::vector<std::pair<Keyword, std::string>> found;
    Record record;
    while (reader.next(&record, nullptr)) {
      found.emplace_back(record.keyword, std::string(record.rest.kept()));
    }
    EXPECT_FALSE(reader.failed());
    return found;
  };
  StringInput in(bytes, GetParam());
  std::vector<std::uint64_t> offsets;
  {
    RecordReader reader(in, IoBuffer::k_page);
    Record record;
    while (reader.next(&record, nullptr)) offsets.push_back(reader.record_offset());
  }
  RecordReader whole(in, IoBuffer::k_page);
  const auto all = records_from(whole);
  ASSERT_EQ(all.size(), offsets.size());
  RecordReader restarted(in, IoBuffer::k_page);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    SCOPED_TRACE(i);
    RecordReader reader(in, IoBuffer::k_page, offsets[i]);
    const decltype(all) rest(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    EXPECT_EQ(records_from(reader), rest);
    restarted.restart(offsets[i]);
    EXPECT_EQ(records_from(restarted), rest);
  }
}

// Whether a keyword is written in the tool's own letters, as a rewrite
// writes it.
TEST(RecordReader, TellsAKeywordWrittenAsTheToolWritesIt) {
  StringInput in("Desc a\ndesc b\nLDesc c\nLDESC d\nlDesc e\nDescr f\n", 3);
  RecordReader reader(in);
  Record record;
  std::vector<bool> as_written;
  while (reader.next(&record, nullptr)) as_written.push_back(record.as_written);
  EXPECT_EQ(as_written, (std::vector<bool>{true, false, true, false, false, false}));
}

// Reads of one byte at a time put every byte at a buffer boundary: a
// held-back Ctrl-Z, a CR inside a keyword, a keyword cut after five bytes.
INSTANTIATE_TEST_SUITE_P(ReadSizes, RecordReaderTest, ::testing::Values(1, 2, 3, 5, 7, 65536));

// A read that ends exactly after a line end, as the whole first read of a
// large ticket can: the line that begins the next read is still looked at.
TEST(RecordReader, LineAfterAReadEndingInALineEnd) {
  for (std::size_t read_size : {std::size_t{65536}, k_io_buffer_size}) {
    SCOPED_TRACE(read_size);
    std::string bytes;
    const std::string line = "Path 2:5020/1042 1797422400 Wed Dec 16 2026 UTC\r\n";
    while (bytes.size() + line.size() < read_size) bytes += line;
    bytes += "Path " + std::string(read_size - bytes.size() - 7, 'p') + "\r\n";
    ASSERT_EQ(bytes.size(), read_size);
    bytes += "Desc hello\r\n";
    StringInput in(bytes, read_size);
    RecordReader reader(in);
    Record record;
    ASSERT_TRUE(reader.next_known(&record, nullptr));
    EXPECT_EQ(record.keyword, Keyword::desc);
    EXPECT_EQ(record.rest.kept(), " hello");
  }
}

// What reading `bytes` as records, copying every line, allocates.
std::size_t allocated_reading(const std::string& bytes) {
  StringInput in(bytes, 4096);
  NullOutput out;
  g_allocated = 0;
  g_counting = true;
  {
    LineWriter copy(out);
    RecordReader reader(in);
    Record record;
    while (reader.next(&record, &copy)) {
    }
  }
  g_counting = false;
  return g_allocated;
}

TEST(RecordReader, LongRestDoesNotGrowMemory) {
  // A line a thousand times longer takes no more memory, whether it is only
  // copied or is a Desc line, whose first bytes are kept for the wrap.
  const std::size_t short_size = std::size_t{1} << 10;
  const std::size_t long_size = std::size_t{1} << 20;
  for (const std::string keyword : {"Desc ", "LDesc ", "Area "}) {
    SCOPED_TRACE(keyword);
    std::size_t short_line = allocated_reading(keyword + std::string(short_size, 'x') + "\r\n");
    std::size_t long_line = allocated_reading(keyword + std::string(long_size, 'x') + "\r\n");
    EXPECT_GT(short_line, 0u);
    EXPECT_EQ(long_line, short_line);
  }
}

TEST(RecordReader, ReportsReadFailure) {
  StringInput in("Area A\r\nDesc text", 4, /*fail_at_end=*/true);
  RecordReader reader(in);
  Record record;
  EXPECT_TRUE(reader.next(&record, nullptr));
  EXPECT_FALSE(reader.next(&record, nullptr));
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.error(), "Input/output error");
}

TEST(RecordReader, EndIsNotFailure) {
  StringInput in("Area A\r\n", 4);
  RecordReader reader(in);
  Record record;
  EXPECT_TRUE(reader.next(&record, nullptr));
  EXPECT_FALSE(reader.next(&record, nullptr));
  EXPECT_FALSE(reader.failed());
}

TEST(KeywordMatches, FoldsAsciiLettersOnly) {
  struct Case {
    std::string keyword;
    std::string literal;
    bool match;
  };
  const Case cases[] = {
      {"desc", "Desc", true},   {"DESC", "Desc", true},  {"ldesc", "LDesc", true},
      {"Descr", "Desc", false}, {"Des", "Desc", false},  {"", "Desc", false},
      {"\xc4", "\xc4", true},   {"\xc4", "\xe4", false}, {"[", "{", false},
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_ignoring_ascii_case(c.keyword, c.literal), c.match)
        << c.keyword << " / " << c.literal;
  }
}

// A small ticket is read and written through buffers of a page or a few;
// lines longer than those, and a ticket that grew meanwhile, are read in
// more pieces, to the same records and the same copy.
TEST(RecordReader, SmallBuffersReadTheSame) {
  std::string bytes;
  for (const RecordCase& c : k_record_cases) bytes += c.bytes + "\r\n";
  for (int i = 0; i < 300; ++i) bytes += "Path 2:5020/1042 " + std::to_string(i) + " UTC htick\r\n";
  bytes += "Desc " + std::string(10000, 'd') + "\r\n" + std::string(5000, 'k') + " x\r\n";
  bytes += "LDesc " + std::string(6000, 'l') + "\r\r\n  desc " + std::string(4090, ' ') + "y\n";
  const Read whole = read_records(bytes, 65536);
  for (std::size_t buffer : {IoBuffer::k_page, 2 * IoBuffer::k_page}) {
    SCOPED_TRACE(buffer);
    Read small = read_records(bytes, 65536, buffer);
    EXPECT_EQ(small.records, whole.records);
    EXPECT_TRUE(small.copy == whole.copy);
  }
}

TEST(IoBufferSize, HoldsASmallTicketWhole) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 4096},    {1000, 4096},     {4095, 4096},
      {4096, 8192}, {100000, 131072}, {std::uint64_t{1} << 40, k_io_buffer_size},
  };
  for (auto [ticket, buffer] : cases) EXPECT_EQ(io_buffer_size(ticket), buffer) << ticket;
}

TEST(LineWriter, EndsLinesWithCrLf) {
  StringOutput out;
  LineWriter writer(out);
  writer.put("Area A");
  writer.end_line();
  writer.put(std::string(k_io_buffer_size + 10, 'x'));  // larger than the buffer
  writer.end_line();
  std::string err;
  ASSERT_TRUE(writer.flush(&err));
  EXPECT_EQ(out.text, "Area A\r\n" + std::string(k_io_buffer_size + 10, 'x') + "\r\n");
}

TEST(LineWriter, KeepsFirstFailure) {
  StringOutput out;
  out.room = 10;
  LineWriter writer(out);
  // Larger than the buffer, so written at once, and too large to fit.
  writer.put(std::string(k_io_buffer_size + 1, 'x'));
  // Would fit, but nothing is written after a failure.
  writer.put("more");
  std::string err;
  EXPECT_FALSE(writer.flush(&err));
  EXPECT_EQ(err, "No space left on device");
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace brimtal
