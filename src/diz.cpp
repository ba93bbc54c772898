/*
 * Cleans the bytes of a FILE_ID.DIZ in passes, each reading the result of the one before, then
 * splits what is left into lines and trims the blank ones at both ends.
 */
#include "diz.h"

#include <cstddef>
#include <iterator>

namespace brimtal {
namespace {

constexpr char k_escape = '\x1b';

bool in_range(char c, unsigned char low, unsigned char high) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= low && byte <= high;
}

// The length of the ANSI control sequence at the start of `text`, which
// begins with ESC; 0 when it begins no whole one.
std::size_t sequence_length(std::string_view text) {
  if (text.size() < 2 || text[1] != '[') return 0;
  std::size_t at = 2;
  while (at < text.size() && in_range(text[at], 0x30, 0x3f)) ++at;
  while (at < text.size() && in_range(text[at], 0x20, 0x2f)) ++at;
  // A sequence cut short by the end of the text counts as none.
  if (at == text.size() || !in_range(text[at], 0x40, 0x7e)) return 0;
  return at + 1;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> diz_lines(std::string_view diz) {
  std::string text;
  text.reserve(diz.size());
  // Done in a pass of its own, so that a CR inside a control sequence cannot keep it from being
  // matched whole.
  for (char c : diz) {
    if (c != '\r') text += c;
  }
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == k_escape) {
      const std::size_t length = sequence_length(std::string_view(text).substr(at));
      // The loop's own step passes the last byte: for "ESC[0m", length 4, this adds 3.
      if (length > 0) at += length - 1;
      continue;
    }
    if ((in_range(c, 0x00, 0x1f) && c != '\t' && c != '\n') || c == '\x7f') continue;
    clean += c;
  }
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = clean.find('\n', begin);
    // Text after the last LF is a line too, even when empty: "a\n" gives "a" and "".
    lines.emplace_back(clean, begin, end == std::string::npos ? std::string::npos : end - begin);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // Where every line is blank, first reaches the size, last stops there, and the result is empty.
  std::size_t first = 0;
  while (first < lines.size() && is_blank(lines[first])) ++first;
  std::size_t last = lines.size();
  while (last > first && is_blank(lines[last - 1])) --last;
  return {std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(last))};
}

}  // namespace brimtal
