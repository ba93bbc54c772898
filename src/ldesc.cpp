#include "ldesc.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace brimtal {
namespace {

// A line is broken at a space from this offset on: a space as its 1st or
// 2nd byte never ends it.
constexpr std::size_t k_first_break = 2;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The length of the line cut from the start of `text`, which holds at
// least a line's width: up to its last usable space, or else a hard cut
// after 45 bytes, moved back to a character's start in UTF-8 text (a valid
// character is at most 4 bytes long, so the line never ends up empty). The
// next line begins right after it.
std::size_t line_length(std::string_view text, bool utf8) {
#if defined(__GLIBC__) && !defined(BRIMTAL_PORTABLE)
  // The C library's search, many bytes at a time: a long text is mostly
  // this search.
  const void* space = ::memrchr(text.data() + k_first_break, ' ', k_slot_width - k_first_break);
  if (space != nullptr) {
    return static_cast<std::size_t>(static_cast<const char*>(space) - text.data());
  }
#else
  for (std::size_t at = k_slot_width; at-- > k_first_break;) {
    if (text[at] == ' ') return at;
  }
#endif
  std::size_t length = k_slot_width;
  if (utf8) {
    while (length < text.size() && is_continuation(text[length])) --length;
  }
  return length;
}

}  // namespace

void Wrap::write(std::string_view text) {
  out_.put("LDesc ");
  out_.put(text);
  out_.end_line();
  ++lines_;
}

// A line is cut once the window of bytes that decides it is at hand: from
// the piece itself where it holds them, else from the bytes held over
// from the pieces before.
void Wrap::append(std::string_view bytes) {
  if (separator_ && !bytes.empty()) {
    bytes.remove_prefix(1);
    separator_ = false;
  }
  while (!bytes.empty() && !full()) {
    if (held_size_ == 0 && bytes.size() >= k_window) {
      const std::size_t length = line_length(bytes, utf8_);
      write(bytes.substr(0, length));
      bytes.remove_prefix(length);
      continue;
    }
    const std::string_view piece = bytes;
    const std::size_t from_held = held_size_;
    const std::size_t taken = std::min(k_window - held_size_, bytes.size());
    std::memcpy(held_.data() + held_size_, bytes.data(), taken);
    held_size_ += taken;
    bytes.remove_prefix(taken);
    if (held_size_ < k_window) return;
    const std::size_t length = line_length({held_.data(), held_size_}, utf8_);
    write({held_.data(), length});
    if (length >= from_held) {
      // The next line begins inside the piece: it is read from there.
      bytes = piece.substr(length - from_held);
      held_size_ = 0;
    } else {
      std::memmove(held_.data(), held_.data() + length, held_size_ - length);
      held_size_ -= length;
    }
  }
}

void Wrap::finish() {
  std::string_view text(held_.data(), held_size_);
  held_size_ = 0;
  if (rule_ == WrapRule::ldesc && lines_ == 0 && text.size() <= k_slot_width) {
    write(text);
    return;
  }
  while (!full()) {
    if (text.size() < k_slot_width) {
      if (!text.empty() || rule_ == WrapRule::desc) write(text);
      return;
    }
    const std::size_t length = line_length(text, utf8_);
    write(text.substr(0, length));
    text.remove_prefix(length);
  }
}

std::string ldesc_lines_of(const std::vector<std::string>& texts) {
  TextOutput lines;
  LineWriter out(lines, IoBuffer::k_page);
  for (const std::string& text : texts) {
    Utf8Check utf8;
    utf8.add(text);
    Wrap wrap(WrapRule::ldesc, utf8.valid(), out);
    wrap.append(" ");  // the separator a line's rest begins with
    wrap.append(text);
    wrap.finish();
  }
  std::string ignored;
  out.flush(&ignored);
  return std::move(lines.text);
}

std::string ldesc_lines(std::string_view rest) {
  const Description description(rest);
  TextOutput text;
  LineWriter out(text, IoBuffer::k_page);
  Wrap wrap(WrapRule::desc, description.utf8(), out, k_slot_count);
  wrap.append(rest);
  wrap.finish();
  std::string ignored;
  out.flush(&ignored);
  return std::move(text.text);
}

}  // namespace brimtal
