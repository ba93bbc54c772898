#include "ticket.h"

#include <algorithm>
#include <cstring>

namespace brimtal {
namespace {

constexpr std::size_t k_buffer_size = 64 * 1024;
constexpr char k_ctrl_z = '\x1a';

// HT, LF, VT, FF, CR and space; no other byte, whatever its value.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The longest keyword that can still be Desc or LDesc.
constexpr std::size_t k_known_keyword_max = 5;

Keyword classify(std::string_view keyword) {
  if (keyword_matches(keyword, "Desc")) return Keyword::desc;
  if (keyword_matches(keyword, "LDesc")) return Keyword::ldesc;
  return Keyword::other;
}

}  // namespace

bool keyword_matches(std::string_view keyword, std::string_view literal) {
  return keyword.size() == literal.size() &&
         std::equal(keyword.begin(), keyword.end(), literal.begin(),
                    [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
}

LineWriter::LineWriter(Output& out) : out_(out) { pending_.reserve(k_buffer_size); }

void LineWriter::put(std::string_view bytes) {
  if (failed_) return;
  if (pending_.size() + bytes.size() > k_buffer_size) {
    failed_ = !out_.write(pending_, &error_);
    pending_.clear();
    if (failed_) return;
    if (bytes.size() >= k_buffer_size) {
      failed_ = !out_.write(bytes, &error_);
      return;
    }
  }
  pending_.append(bytes);
}

bool LineWriter::flush(std::string* err) {
  if (!failed_ && !pending_.empty()) failed_ = !out_.write(pending_, &error_);
  pending_.clear();
  if (failed_) *err = error_;
  return !failed_;
}

RecordReader::RecordReader(Input& in) : in_(in), buffer_(new char[k_buffer_size]) {}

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
    std::ptrdiff_t n = in_.read(buffer_.get() + start, k_buffer_size - start, &error_);
    pos_ = end_ = 0;
    if (n <= 0) {
      // At the end of the file a held Ctrl-Z was its last byte: dropped.
      at_end_ = true;
      failed_ = n < 0;
      return false;
    }
    end_ = start + static_cast<std::size_t>(n);
    if (buffer_[end_ - 1] == k_ctrl_z) {
      held_ctrl_z_ = true;
      --end_;
    }
    if (end_ > 0) return true;
  }
  return false;
}

bool RecordReader::next(Record* record, LineWriter* copy) {
  // Whitespace before the keyword, line ends and blank lines included.
  for (;;) {
    if (pos_ == end_ && !fill()) return false;
    while (pos_ < end_ && is_space(buffer_[pos_])) ++pos_;
    if (pos_ < end_) break;
  }

  // The keyword: its first bytes are kept to tell Desc and LDesc from the
  // rest; a longer keyword is other and, when copying, streamed out whole.
  char head[k_known_keyword_max];
  std::size_t length = 0;
  auto take_keyword = [&](const char* bytes, std::size_t n) {
    for (; n > 0 && length < k_known_keyword_max; --n) head[length++] = *bytes++;
    if (n == 0) return;
    if (length == k_known_keyword_max && copy != nullptr) copy->put({head, length});
    if (copy != nullptr) copy->put({bytes, n});
    length += n;
  };
  for (;;) {
    if (pos_ == end_ && !fill()) {
      if (failed_) return false;
      break;  // the keyword ends the file
    }
    std::size_t start = pos_;
    while (pos_ < end_ && !is_space(buffer_[pos_])) ++pos_;
    take_keyword(buffer_.get() + start, pos_ - start);
    if (pos_ == end_) continue;
    if (buffer_[pos_] != '\r') break;
    ++pos_;  // a CR is removed, so the keyword goes on after it
  }

  Keyword keyword = length <= k_known_keyword_max ? classify({head, length}) : Keyword::other;
  bool keep_rest = keyword != Keyword::other;
  bool copy_rest = copy != nullptr && keyword != Keyword::ldesc;
  if (copy_rest && length <= k_known_keyword_max) copy->put({head, length});
  record->keyword = keyword;
  record->rest.clear();

  // The rest of the line, up to but not including its LF.
  auto take_rest = [&](const char* bytes, std::size_t n) {
    while (n > 0) {
      const char* cr = static_cast<const char*>(std::memchr(bytes, '\r', n));
      std::size_t run = cr != nullptr ? static_cast<std::size_t>(cr - bytes) : n;
      if (keep_rest && record->rest.size() < k_rest_limit) {
        record->rest.append(bytes, std::min(run, k_rest_limit - record->rest.size()));
      }
      if (copy_rest) copy->put({bytes, run});
      if (cr == nullptr) return;
      bytes = cr + 1;
      n -= run + 1;
    }
  };
  for (;;) {
    if (pos_ == end_ && !fill()) {
      if (failed_) return false;
      break;  // a last line without LF
    }
    const char* start = buffer_.get() + pos_;
    std::size_t available = end_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    std::size_t n = lf != nullptr ? static_cast<std::size_t>(lf - start) : available;
    if (keep_rest || copy_rest) take_rest(start, n);
    pos_ += n;
    if (lf != nullptr) break;  // the LF is left for the next keyword to skip
  }
  if (copy_rest) copy->end_line();
  return true;
}

}  // namespace brimtal
