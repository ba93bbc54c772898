#include "ldesc.h"

#include "ticket.h"

namespace brimtal {
namespace {

// A slot is broken at a space from this offset on: a space as its 1st or
// 2nd byte never ends a slot.
constexpr std::size_t k_first_break = 2;

}  // namespace

Slots split_description(std::string_view description) {
  std::string_view text = description.empty() ? description : description.substr(1);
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
