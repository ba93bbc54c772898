#include "ticket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The line-end searches take 16 bytes at a time with SSE2, present on every
// x86-64; every other processor runs the portable loops alone. A build with
// BRIMTAL_PORTABLE runs those on x86-64 too, so that they are tested there.
#if defined(__SSE2__) && !defined(BRIMTAL_PORTABLE)
#define BRIMTAL_SSE2 1
#include <emmintrin.h>
#endif

namespace brimtal {
namespace {

constexpr char k_ctrl_z = '\x1a';

// A table, since every byte of every keyword is looked up.
struct SpaceTable {
  bool space[256] = {};
  constexpr SpaceTable() {
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) space[static_cast<unsigned char>(c)] = true;
  }
};
constexpr SpaceTable k_spaces;

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Desc and LDesc begin with a D or an L, in either case.
bool may_be_known(char first) {
  char folded = fold_ascii(first);
  return folded == 'd' || folded == 'l';
}

// Whether a line that begins with this byte needs a look: it may begin Desc
// or LDesc, or it begins with whitespace (indentation, a blank line), which
// the careful way skips.
struct LineStartTable {
  bool matters[256] = {};
  constexpr LineStartTable() {
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r', 'D', 'd', 'L', 'l'}) {
      matters[static_cast<unsigned char>(c)] = true;
    }
  }
};
constexpr LineStartTable k_line_starts;

// From `p`, inside a line that no Desc or LDesc begins, passes over lines
// to the start of the first one that needs a look. Returns that start,
// `end` when the buffer ends with a line end, or nullptr when the last line
// goes on past the buffer. Line ends are found 16 bytes at a time where the
// processor allows it.
const char* pass_over_lines(const char* p, const char* end) {
  auto line_after = [&](const char* lf) -> const char* {
    const char* start = lf + 1;
    return start == end || k_line_starts.matters[static_cast<unsigned char>(*start)] ? start
                                                                                     : nullptr;
  };
#if defined(BRIMTAL_SSE2)
  const __m128i line_end = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, line_end)));
    for (; ends != 0; ends &= ends - 1) {
      if (const char* start = line_after(p + __builtin_ctz(ends))) return start;
    }
  }
#endif
  for (;;) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (lf == nullptr) return nullptr;
    if (const char* start = line_after(lf)) return start;
    p = lf + 1;
  }
}

// From `line`, the start of a line, the end of the longest run of lines that
// a copy takes as they stand: each begins with a byte that needs no look
// and holds no CR but one right before its LF. Returns `line` itself when
// its line is no such line.
const char* plain_lines_end(const char* line, const char* end) {
#if defined(BRIMTAL_SSE2)
  // In such lines every CR stands right before an LF and every LF right
  // after a CR: the LFs are the CRs moved by one. And no line begins with a
  // byte that needs a look (k_line_starts): D or L in either case, or
  // whitespace, which is 9 to 13 or a space. 64 bytes at a time, one bit a
  // byte.
  const __m128i line_end = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i d = _mm_set1_epi8('d');
  const __m128i l = _mm_set1_epi8('l');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i four = _mm_set1_epi8(4);
  std::uint64_t carried_cr = 0;  // the bytes before ended in a CR
  std::uint64_t carried_lf = 1;  // a line begins at the first byte
  for (const char* p = line; end - p >= 64; p += 64) {
    std::uint64_t ends = 0, crs = 0, looks = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i folded = _mm_or_si128(block, lower);
      __m128i from_tab = _mm_sub_epi8(block, tab);
      __m128i needs_look =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, d), _mm_cmpeq_epi8(folded, l)),
                       _mm_or_si128(_mm_cmpeq_epi8(block, space),
                                    _mm_cmpeq_epi8(_mm_min_epu8(from_tab, four), from_tab)));
      auto bits = [](__m128i mask) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(mask)));
      };
      ends |= bits(_mm_cmpeq_epi8(block, line_end)) << (16 * i);
      crs |= bits(_mm_cmpeq_epi8(block, cr)) << (16 * i);
      looks |= bits(needs_look) << (16 * i);
    }
    if (ends != ((crs << 1) | carried_cr)) break;  // left to the loop below
    // The first line here that needs a look ends the run; the lines before
    // it are plain.
    if (std::uint64_t stop = ((ends << 1) | carried_lf) & looks) {
      return p + __builtin_ctzll(stop);
    }
    carried_cr = crs >> 63;
    carried_lf = ends >> 63;
    if (ends != 0) line = p + (63 - __builtin_clzll(ends)) + 1;
  }
#endif
  for (;;) {
    if (line == end || k_line_starts.matters[static_cast<unsigned char>(*line)]) return line;
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', end - line));
    // The line's first byte is no whitespace, so the LF is not that byte.
    if (lf == nullptr || lf[-1] != '\r') return line;
    if (std::memchr(line, '\r', lf - 1 - line) != nullptr) return line;
    line = lf + 1;
  }
}

// The longest keyword that can still be one the tool acts on.
constexpr std::size_t k_known_keyword_max = 5;

Keyword classify(std::string_view keyword, bool* as_written) {
  *as_written = keyword == "Desc" || keyword == "LDesc";
  if (same_ignoring_ascii_case(keyword, "Desc")) return Keyword::desc;
  if (same_ignoring_ascii_case(keyword, "LDesc")) return Keyword::ldesc;
  if (same_ignoring_ascii_case(keyword, "File")) return Keyword::file;
  if (same_ignoring_ascii_case(keyword, "Crc")) return Keyword::crc;
  return Keyword::other;
}

}  // namespace

bool is_space(char c) { return k_spaces.space[static_cast<unsigned char>(c)]; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char a, char b) {
           return fold_ascii(a) == fold_ascii(b);
         });
}

std::size_t io_buffer_size(std::uint64_t ticket_size) {
  std::size_t size = IoBuffer::k_page;
  while (size < k_io_buffer_size && size <= ticket_size) size *= 2;
  return size;
}

LineWriter::LineWriter(Output& out, std::size_t buffer_size) : out_(out), buffer_(buffer_size) {}

void LineWriter::put_slow(std::string_view bytes) {
  if (bytes.size() >= buffer_.size() / 2) {
    // What is pending goes out with the piece, in one write: copying a run
    // of lines costs one system call per read, as a plain copy does.
    write_out({buffer_.get(), used_}, bytes);
    used_ = 0;
    return;
  }
  write_out({buffer_.get(), used_});
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
}

// Once a write has failed, nothing more is written.
void LineWriter::write_out(std::string_view bytes, std::string_view more) {
  if (failed_) return;
  if (bytes.empty()) std::swap(bytes, more);
  if (bytes.empty()) return;
  failed_ = more.empty() ? !out_.write(bytes, &error_) : !out_.write(bytes, more, &error_);
}

bool LineWriter::flush(std::string* err) {
  write_out({buffer_.get(), used_});
  used_ = 0;
  if (failed_) *err = error_;
  return !failed_;
}

RecordReader::RecordReader(Input& in, std::size_t buffer_size, std::uint64_t start)
    : in_(in), buffer_(buffer_size), next_read_(start), buffer_offset_(start) {}

void RecordReader::restart(std::uint64_t start) {
  next_read_ = buffer_offset_ = start;
  pos_ = end_ = 0;
  held_ctrl_z_ = dropped_ctrl_z_ = at_end_ = failed_ = false;
  last_byte_ = '\n';
  error_.clear();
}

// Makes at least one byte available in the buffer. A Ctrl-Z that ends a read
// is held back until the next read shows whether the file ends after it.
bool RecordReader::fill() {
  while (!at_end_) {
    std::size_t start = 0;
    if (held_ctrl_z_) {
      buffer_[0] = k_ctrl_z;
      start = 1;
      held_ctrl_z_ = false;
    }
    buffer_offset_ = next_read_ - start;
    std::ptrdiff_t n = in_.read(next_read_, buffer_.get() + start, buffer_.size() - start, &error_);
    pos_ = end_ = 0;
    if (n <= 0) {
      // At the end of the file a held Ctrl-Z was its last byte: dropped.
      at_end_ = true;
      failed_ = n < 0;
      dropped_ctrl_z_ = !failed_ && start == 1;
      return false;
    }
    next_read_ += static_cast<std::uint64_t>(n);
    end_ = start + static_cast<std::size_t>(n);
    if (buffer_[end_ - 1] == k_ctrl_z) {
      held_ctrl_z_ = true;
      --end_;
    }
    if (end_ > 0) {
      last_byte_ = buffer_[end_ - 1];
      return true;
    }
  }
  return false;
}

bool RecordReader::next(Record* record, LineWriter* copy, RestSink* rest) {
  if (!skip_to_keyword()) return false;
  record_offset_ = buffer_offset_ + pos_;
  Keyword keyword = Keyword::other;
  bool as_written = false;
  if (!read_whole_keyword(&keyword, &as_written, copy)) keyword = read_keyword(&as_written, copy);
  if (failed_) return false;
  record->keyword = keyword;
  record->as_written = as_written;
  record->rest.clear();
  LineWriter* rest_copy = keyword != Keyword::ldesc ? copy : nullptr;
  RestSink* kept = keyword == Keyword::other ? nullptr : rest != nullptr ? rest : &record->rest;
  if (!read_rest(kept, rest_copy)) return false;
  if (rest_copy != nullptr) rest_copy->end_line();
  return true;
}

bool RecordReader::next_known(Record* record, LineWriter* copy) {
  for (;;) {
    if (!skip_to_keyword()) return false;
    // Lines that cannot be Desc or LDesc are passed over, or copied, in
    // bulk where they allow it.
    if (copy == nullptr && !may_be_known(buffer_[pos_])) {
      const char* next = pass_over_lines(buffer_.get() + pos_, buffer_.get() + end_);
      if (next != nullptr) {
        pos_ = static_cast<std::size_t>(next - buffer_.get());
      } else {
        // The line goes on in the next read: its end is found there.
        pos_ = end_;
        if (!read_rest(nullptr, nullptr)) return false;
      }
    } else if (copy == nullptr || !copy_plain_lines(copy)) {
      if (!next(record, copy)) return false;
      if (record->keyword == Keyword::desc || record->keyword == Keyword::ldesc) return true;
    }
  }
}

// Skips whitespace before a keyword, line ends and blank lines included.
bool RecordReader::skip_to_keyword() {
  for (;;) {
    if (pos_ == end_ && !fill()) return false;
    while (pos_ < end_ && is_space(buffer_[pos_])) ++pos_;
    if (pos_ < end_) return true;
  }
}

// The common case of copied lines, written at once: lines that lie whole in
// the buffer, each beginning with a byte that no Desc or LDesc begins with
// (nor whitespace) and holding no CR but one right before its LF. Their
// bytes are the copy as they stand, so a run of them goes out in one piece.
// Returns false, having read nothing, when the first line is not such a
// line.
bool RecordReader::copy_plain_lines(LineWriter* copy) {
  const char* const start = buffer_.get() + pos_;
  const char* const line = plain_lines_end(start, buffer_.get() + end_);
  if (line == start) return false;
  copy->put({start, static_cast<std::size_t>(line - start)});
  pos_ += static_cast<std::size_t>(line - start) - 1;  // the last LF is skipped as usual
  return true;
}

// The common case, read at once: a keyword that lies whole in the buffer
// and ends in whitespace other than a CR (which would join it with what
// follows). Sets `keyword`, writes it to `copy` as read_keyword() does, and
// returns true; returns false, having read nothing, in every other case.
bool RecordReader::read_whole_keyword(Keyword* keyword, bool* as_written, LineWriter* copy) {
  const char* start = buffer_.get() + pos_;
  const char* end = buffer_.get() + end_;
  const char* p = start;
  while (p < end && !is_space(*p)) ++p;
  if (p == end || *p == '\r') return false;
  std::size_t length = static_cast<std::size_t>(p - start);
  *keyword = length <= k_known_keyword_max ? classify({start, length}, as_written) : Keyword::other;
  if (copy != nullptr && *keyword != Keyword::ldesc) copy->put({start, length});
  pos_ += length;
  return true;
}

// Reads a keyword and, when `copy` is given, writes it there unless it is
// LDesc. Only its first bytes are kept, to tell Desc and LDesc from the
// rest; a longer keyword is other and is streamed out whole.
Keyword RecordReader::read_keyword(bool* as_written, LineWriter* copy) {
  char head[k_known_keyword_max];
  std::size_t length = 0;
  auto take = [&](const char* bytes, std::size_t n) {
    for (; n > 0 && length < k_known_keyword_max; --n) head[length++] = *bytes++;
    if (n == 0) return;
    if (length == k_known_keyword_max && copy != nullptr) copy->put({head, length});
    if (copy != nullptr) copy->put({bytes, n});
    length += n;
  };
  for (;;) {
    if (pos_ == end_ && !fill()) break;  // the keyword ends the file
    std::size_t start = pos_;
    while (pos_ < end_ && !is_space(buffer_[pos_])) ++pos_;
    take(buffer_.get() + start, pos_ - start);
    if (pos_ == end_) continue;
    if (buffer_[pos_] != '\r') break;
    ++pos_;  // a CR is removed, so the keyword goes on after it
  }
  if (length > k_known_keyword_max) return Keyword::other;
  Keyword keyword = classify({head, length}, as_written);
  if (copy != nullptr && keyword != Keyword::ldesc) copy->put({head, length});
  return keyword;
}

// Reads the rest of the line up to, not including, its LF, with CRs removed:
// into `kept` and into `copy`, each when given.
bool RecordReader::read_rest(RestSink* kept, LineWriter* copy) {
  auto take = [&](const char* bytes, std::size_t n) {
    while (n > 0) {
      const char* cr = static_cast<const char*>(std::memchr(bytes, '\r', n));
      std::size_t run = cr != nullptr ? static_cast<std::size_t>(cr - bytes) : n;
      if (kept != nullptr) kept->append({bytes, run});
      if (copy != nullptr) copy->put({bytes, run});
      if (cr == nullptr) return;
      bytes = cr + 1;
      n -= run + 1;
    }
  };
  for (;;) {
    if (pos_ == end_ && !fill()) return !failed_;  // a last line without LF
    const char* start = buffer_.get() + pos_;
    std::size_t available = end_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    std::size_t n = lf != nullptr ? static_cast<std::size_t>(lf - start) : available;
    if (kept != nullptr || copy != nullptr) take(start, n);
    pos_ += n;
    if (lf != nullptr) return true;  // the LF is left for the next keyword to skip
  }
}

}  // namespace brimtal
