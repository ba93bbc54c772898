#include "ldesc.h"

#include "ticket.h"

namespace brimtal {
namespace {

// A slot is broken at a space from this offset on: a space as its 1st or
// 2nd byte never ends a slot.
constexpr std::size_t k_first_break = 2;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The length of a UTF-8 character from its first byte and the bytes after
// it, checked as the standard demands: no overlong forms, no surrogates,
// nothing past U+10FFFF, nothing cut short. 0 when `text` does not begin
// with a valid character.
int character_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = lead >= 0xc2 && lead <= 0xdf   ? 2
               : lead >= 0xe0 && lead <= 0xef ? 3
               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                              : 0;
  if (length == 0) return 0;
  // The second byte's range depends on the first byte.
  unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) == text.size()) return 0;
    unsigned char c = byte(static_cast<std::size_t>(i));
    if (i == 1 ? c < low || c > high : !is_continuation(static_cast<char>(c))) return 0;
  }
  return length;
}

// Whether the text is valid UTF-8.
bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    int length = character_length(text.substr(at));
    if (length == 0) return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

Slots split_description(std::string_view description) {
  std::string_view text = description.empty() ? description : description.substr(1);
  const bool utf8 = is_utf8(text);
  Slots slots;
  for (;;) {
    std::string_view slot = text.substr(0, k_slot_width);
    if (text.size() < k_slot_width) {
      slots.texts[slots.count++] = slot;
      return slots;
    }
    std::size_t advance = k_slot_width;
    for (std::size_t at = k_slot_width - 1; at >= k_first_break; --at) {
      if (slot[at] == ' ') {
        advance = at;
        break;
      }
    }
    // A hard cut in UTF-8 text moves back to the start of the character
    // that the 45th byte belongs to (a valid character is at most 4 bytes
    // long, so the slot never ends up empty).
    if (utf8 && advance == k_slot_width) {
      while (advance < text.size() && is_continuation(text[advance])) --advance;
    }
    slots.texts[slots.count++] = slot.substr(0, advance);
    if (slots.count == k_slot_count) return slots;
    text.remove_prefix(advance);
  }
}

std::string ldesc_lines(std::string_view description) {
  Slots slots = split_description(description);
  std::string lines;
  for (std::size_t i = 0; i < slots.count; ++i) {
    lines += "LDesc ";
    lines += slots.texts[i];
    lines += k_line_end;
  }
  return lines;
}

}  // namespace brimtal
