// The long description: wrapping a description into LDesc lines.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace brimtal {

constexpr std::size_t k_slot_width = 45;
constexpr std::size_t k_slot_count = 10;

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

// The LDesc lines for a description: "LDesc ", a slot's text and CR LF for
// each slot.
std::string ldesc_lines(std::string_view description);

}  // namespace brimtal
