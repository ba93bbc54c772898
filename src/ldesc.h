// The long description: wrapping a description into LDesc lines.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "description.h"

namespace brimtal {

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

// The LDesc lines of a ticket, in order, as far as they can be lines the
// wrap wrote: the rest of each, while there are at most ten and each is a
// separator and at most a line's width. Kept in fixed room, whatever the
// ticket holds.
class WrittenLines {
 public:
  // Adds the rest of the ticket's next LDesc line. False, and from then on
  // for ever, once the lines can be no wrap's: an eleventh, or a longer one.
  bool add(const Description& rest);

  // Whether the lines are exactly those the wrap makes of `description`:
  // "LDesc ", then each slot's text, in order, no more and no fewer.
  bool wrap_of(const Description& description) const;

  // Whether the lines are those the wrap made of some text, though that
  // text is not at hand (a ticket without a Desc line): their texts (each
  // rest after its one separating byte) joined give the text, and its wrap
  // gives them back. Where there are ten lines, the text may have gone on
  // after them, and bytes that were not UTF-8 there made the wrap cut by
  // bytes; lines wrapped so are the wrap's too.
  bool wrap_of_their_text() const;

 private:
  using Rest = std::array<char, 1 + k_slot_width>;
  bool are(const Slots& slots) const;

  std::array<Rest, k_slot_count> rests_{};
  std::array<std::size_t, k_slot_count> sizes_{};
  std::size_t count_ = 0;
  bool wrapped_ = true;  // no line so far rules the wrap out
};

// The LDesc lines for a description: "LDesc ", a slot's text and CR LF for
// each slot.
std::string ldesc_lines(std::string_view description);
std::string ldesc_lines(const Description& description);

}  // namespace brimtal
