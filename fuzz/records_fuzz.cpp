// Fuzzes the record reader and the wrap on arbitrary bytes, against the
// plain model in reference.h.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ldesc.h"
#include "memory_io.h"
#include "reference.h"
#include "ticket.h"
#include "wrap_io.h"

namespace brimtal {
namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// The wrap, of a Desc line and of another tool's LDesc line: the model's
// lines, whatever pieces the rest comes in; lines of at most 45 bytes
// that, put together, are the text after the first byte (all of it for an
// LDesc line, and for a Desc line but where ten lines are full), UTF-8
// where the text is.
void check_wrap(const std::string& rest, std::size_t piece) {
  const std::string text = rest.empty() ? "" : rest.substr(1);
  const bool utf8 = reference::valid_utf8(text);
  require(reference::wrapped(rest) == ldesc_lines(rest), "the wrap is the model's");
  require(testing::wrap_in_pieces(rest, WrapRule::desc, piece, k_slot_count) == ldesc_lines(rest),
          "the wrap in pieces is the whole rest's");
  const std::string rewrapped = testing::wrap_in_pieces(rest, WrapRule::ldesc, piece);
  require(rewrapped == reference::ldesc(reference::rewrapped(text)), "the rewrap is the model's");
  for (const std::string& lines : {ldesc_lines(rest), rewrapped}) {
    std::vector<std::string> texts = testing::texts_of(lines);
    require(!texts.empty(), "at least one line");
    std::string joined;
    for (const std::string& line : texts) {
      require(line.size() <= k_slot_width, "a line holds at most 45 bytes");
      require(!utf8 || reference::valid_utf8(line), "UTF-8 lines are UTF-8");
      joined += line;
    }
    require(text.compare(0, joined.size(), joined) == 0, "the lines are the text in order");
    require(joined == text || (lines != rewrapped && texts.size() == k_slot_count),
            "no text is lost but past ten lines of a Desc line");
  }
}

}  // namespace
}  // namespace brimtal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brimtal;
  if (size == 0) return 0;
  // The first byte picks the size of the reads: small, so records cross
  // buffer boundaries everywhere, or large, so whole lines lie in the buffer.
  std::size_t chunk = data[0] < 128 ? 1 + data[0] % 16 : 65536;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  testing::StringInput in(bytes, chunk);
  testing::StringOutput out;
  LineWriter copy(out);
  RecordReader reader(in);
  Record record;
  std::vector<reference::Line> expected = reference::records(bytes);
  std::string expected_copy;
  std::size_t count = 0;
  while (reader.next(&record, &copy)) {
    require(count < expected.size(), "no more records than lines with a word");
    const reference::Line& line = expected[count++];
    Keyword keyword = reference::is_desc(line)    ? Keyword::desc
                      : reference::is_ldesc(line) ? Keyword::ldesc
                      : reference::is_file(line)  ? Keyword::file
                      : reference::is_crc(line)   ? Keyword::crc
                                                  : Keyword::other;
    require(record.keyword == keyword, "the keyword is the line's first word");
    if (keyword == Keyword::other) {
      require(record.rest.size() == 0, "other records keep no text");
    } else if (keyword == Keyword::file || keyword == Keyword::crc) {
      require(record.rest.kept() == line.rest.substr(0, k_description_kept),
              "the rest keeps the line's first bytes");
    } else {
      require(record.rest.size() == line.rest.size(), "the rest's size is the line's");
      require(record.rest.kept() == line.rest.substr(0, k_description_kept),
              "the rest keeps the line's first bytes");
      check_wrap(line.rest, chunk);
      require(testing::kept_wrap(record.rest) == reference::wrapped(line.rest),
              "the kept rest wraps as the whole line's");
    }
    if (keyword != Keyword::ldesc) expected_copy += line.keyword + line.rest + "\r\n";
  }
  require(!reader.failed(), "reading memory never fails");
  require(count == expected.size(), "every line with a word is a record");
  std::string err;
  require(copy.flush(&err), "writing memory never fails");
  require(out.text == expected_copy, "the copy is every line but LDesc, rebuilt");
  // The input as one line's rest: no CR or LF, as in every rest.
  std::string rest;
  for (char c : bytes) {
    if (c != '\r' && c != '\n') rest += c;
  }
  check_wrap(rest, chunk);

  // The scan's and the rewrite's reading, which passes over other lines in
  // bulk: the same Desc and LDesc records, and the same copy.
  std::vector<std::pair<Keyword, std::string>> known;
  for (const reference::Line& line : expected) {
    std::string kept = line.rest.substr(0, k_description_kept);
    if (reference::is_desc(line)) known.emplace_back(Keyword::desc, kept);
    if (reference::is_ldesc(line)) known.emplace_back(Keyword::ldesc, kept);
  }
  for (bool copying : {false, true}) {
    testing::StringInput again(bytes, chunk);
    testing::StringOutput bulk_out;
    LineWriter bulk_copy(bulk_out, IoBuffer::k_page);
    // Through a buffer of a page, as a small ticket is read: the same.
    RecordReader bulk(again, IoBuffer::k_page);
    std::vector<std::pair<Keyword, std::string>> found;
    while (bulk.next_known(&record, copying ? &bulk_copy : nullptr)) {
      found.emplace_back(record.keyword, std::string(record.rest.kept()));
    }
    require(!bulk.failed(), "reading memory never fails");
    require(found == known, "the same Desc and LDesc records");
    require(bulk_copy.flush(&err), "writing memory never fails");
    require(bulk_out.text == (copying ? expected_copy : ""), "the bulk copy is the same copy");
  }
  return 0;
}
