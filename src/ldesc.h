// The long description: wrapping a description into LDesc lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimtal {

constexpr std::size_t k_slot_width = 45;
constexpr std::size_t k_slot_count = 10;

// The most of a Desc or LDesc line's rest that the wrap can use: the
// separator, ten lines of 45 bytes, and the byte after them, at which a
// hard cut in UTF-8 text looks. The rest of a longer line is never written
// anywhere, so it is not kept.
constexpr std::size_t k_description_kept = 1 + k_slot_count * k_slot_width + 1;

// Whether bytes given piece by piece are valid UTF-8, as the standard
// demands: no overlong forms, no surrogates, nothing past U+10FFFF, nothing
// cut short.
class Utf8Check {
 public:
  void add(std::string_view bytes);
  bool valid() const { return valid_ && needed_ == 0; }

 private:
  bool valid_ = true;
  unsigned char needed_ = 0;  // continuation bytes still to come
  unsigned char low_ = 0x80;  // the range of the next one
  unsigned char high_ = 0xbf;
};

// A Desc or LDesc line's rest as the wrap needs it, read piece by piece in
// the same memory however long the line: its first k_description_kept
// bytes, its whole length, and whether the whole text after the separator
// is valid UTF-8 (which decides how a hard cut falls).
class Description {
 public:
  Description() = default;
  explicit Description(std::string_view rest) { append(rest); }

  void clear();
  void append(std::string_view bytes);

  std::string_view kept() const { return kept_; }
  std::uint64_t size() const { return size_; }
  bool utf8() const { return text_.valid(); }

 private:
  std::string kept_;
  std::uint64_t size_ = 0;
  Utf8Check text_;
};

// The wrapped lines of a description: texts[0] to texts[count - 1], each a
// view into the description.
struct Slots {
  std::array<std::string_view, k_slot_count> texts;
  std::size_t count = 0;
};

// Wraps a description as a ticket's Desc or LDesc line left it: its first
// byte, the separator after the keyword, is skipped, and the text is cut into
// at most ten lines of at most 45 bytes. A line is broken at its last space
// among its 3rd to 45th byte, and the next line begins with that space; when
// there is none it is cut hard after 45 bytes. Text left over after the tenth
// line is dropped. There is always at least one line, possibly empty.
//
// Text in UTF-8 is never cut inside a character: when the text is valid
// UTF-8, a hard cut falls before the character that the 45th byte belongs
// to, so the next line begins with the whole character. Any other text (an
// 8-bit code page, damaged bytes) is cut by bytes alone.
Slots split_description(std::string_view description);
// The same lines for a rest read piece by piece: views into its kept bytes.
Slots split_description(const Description& description);

// The LDesc lines for a description: "LDesc ", a slot's text and CR LF for
// each slot.
std::string ldesc_lines(std::string_view description);
std::string ldesc_lines(const Description& description);

}  // namespace brimtal
