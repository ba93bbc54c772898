#include "ldesc.h"

#include <cstring>

#include "ticket.h"

namespace brimtal {
namespace {

// A slot is broken at a space from this offset on: a space as its 1st or
// 2nd byte never ends a slot.
constexpr std::size_t k_first_break = 2;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The wrap of `description`, or of its kept bytes, given whether the whole
// text after its first byte is UTF-8. The kept bytes are all the slots
// ever look at, so both give the same slots.
//
// With `goes_on`, the description is only the start of a text that went on
// (the text of ten lines the wrap made): a slot short of the width before
// the tenth is broken at its last usable space among the bytes known, as
// the whole text would have broken it had none of the bytes after them
// been a space; without such a space it is cut at their end, where no wrap
// of the whole text cut it.
Slots split(std::string_view description, bool utf8, bool goes_on = false) {
  std::string_view text = description.empty() ? description : description.substr(1);
  Slots slots;
  for (;;) {
    std::string_view slot = text.substr(0, k_slot_width);
    const bool tenth = slots.count + 1 == k_slot_count;
    if (text.size() < k_slot_width && (!goes_on || tenth)) {
      slots.texts[slots.count++] = slot;
      return slots;
    }
    std::size_t advance = k_slot_width;
    for (std::size_t at = slot.size(); at-- > k_first_break;) {
      if (slot[at] == ' ') {
        advance = at;
        break;
      }
    }
    if (advance > text.size()) {
      slots.texts[slots.count++] = slot;
      return slots;
    }
    // A hard cut in UTF-8 text moves back to the start of the character
    // that the 45th byte belongs to (a valid character is at most 4 bytes
    // long, so the slot never ends up empty).
    if (utf8 && advance == k_slot_width) {
      while (advance < text.size() && is_continuation(text[advance])) --advance;
    }
    slots.texts[slots.count++] = slot.substr(0, advance);
    if (tenth) return slots;
    text.remove_prefix(advance);
  }
}

std::string lines_of(const Slots& slots) {
  std::string lines;
  for (std::size_t i = 0; i < slots.count; ++i) {
    lines += "LDesc ";
    lines += slots.texts[i];
    lines += k_line_end;
  }
  return lines;
}

}  // namespace

Slots split_description(std::string_view description) {
  Utf8Check text;
  if (!description.empty()) text.add(description.substr(1));
  return split(description, text.valid());
}

Slots split_description(const Description& description) {
  return split(description.kept(), description.utf8());
}

bool WrittenLines::add(const Description& rest) {
  if (count_ == k_slot_count || rest.size() > rests_[0].size()) wrapped_ = false;
  if (!wrapped_) return false;
  std::memcpy(rests_[count_].data(), rest.kept().data(), rest.size());
  sizes_[count_++] = rest.size();
  return true;
}

bool WrittenLines::are(const Slots& slots) const {
  if (!wrapped_ || slots.count != count_) return false;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::string_view rest(rests_[i].data(), sizes_[i]);
    if (rest.empty() || rest[0] != ' ' || rest.substr(1) != slots.texts[i]) return false;
  }
  return true;
}

bool WrittenLines::wrap_of(const Description& description) const {
  return are(split_description(description));
}

bool WrittenLines::wrap_of_their_text() const {
  Description text(" ");
  for (std::size_t i = 0; i < count_; ++i) {
    if (sizes_[i] > 1) text.append({rests_[i].data() + 1, sizes_[i] - 1});
  }
  const bool ten = count_ == k_slot_count;
  return are(split(text.kept(), text.utf8(), ten)) ||
         (ten && text.utf8() && are(split(text.kept(), false, true)));
}

std::string ldesc_lines(std::string_view description) {
  return lines_of(split_description(description));
}

std::string ldesc_lines(const Description& description) {
  return lines_of(split_description(description));
}

}  // namespace brimtal
