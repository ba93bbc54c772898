// The long description: cutting a text into LDesc lines.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "description.h"
#include "ticket.h"

namespace brimtal {

// The wrap. A text is cut into lines of at most 45 bytes: a line is broken
// at its last space among its 3rd to 45th byte, and the next line begins
// with that space; when there is none it is cut hard after 45 bytes. A
// line ends the text only when less than 45 bytes are left for it, so a
// text whose last piece is exactly 45 bytes with no space to break at is
// cut hard there, and what follows it is empty.
//
// Text in UTF-8 is never cut inside a character: when the line's whole text
// is valid UTF-8, a hard cut falls before the character that the 45th byte
// belongs to, so the next line begins with the whole character. Any other
// text (an 8-bit code page, damaged bytes) is cut by bytes alone.
//
// What the wrap makes of a text depends on where the text comes from.
enum class WrapRule {
  // A Desc line's: there is always a line, possibly empty, and the empty
  // line after a final hard cut is written too; lines past the most asked
  // for are dropped.
  desc,
  // An over-long LDesc line's, another tool's: a text of at most 45 bytes
  // stays one line as it is; a longer one becomes every line the wrap makes
  // of it, but for that empty line. Not a byte of the text is lost.
  ldesc,
};

// Writes the LDesc lines, "LDesc ", a text and CR LF each, that the wrap
// makes of one Desc or LDesc line's rest, given piece by piece as the line
// is read: its first byte, the separator after the keyword, is skipped.
// Memory stays the same however long the rest is.
class Wrap final : public RestSink {
 public:
  static constexpr std::size_t k_unlimited = std::numeric_limits<std::size_t>::max();

  // `utf8`: whether the whole text is valid UTF-8, which decides how a hard
  // cut falls.
  Wrap(WrapRule rule, bool utf8, LineWriter& out, std::size_t max_lines = k_unlimited)
      : rule_(rule), utf8_(utf8), out_(out), max_lines_(max_lines) {}

  void append(std::string_view bytes) override;
  // The rest is complete: writes what is left of it.
  void finish();

  // The lines written so far.
  std::size_t lines() const { return lines_; }

 private:
  // A line's width and the byte after it, which a hard cut in UTF-8 text
  // looks at: all a cut needs to see of the text.
  static constexpr std::size_t k_window = k_slot_width + 1;

  bool full() const { return lines_ == max_lines_; }
  void write(std::string_view text);

  WrapRule rule_;
  bool utf8_;
  LineWriter& out_;
  std::size_t max_lines_;
  std::size_t lines_ = 0;
  bool separator_ = true;  // the rest's first byte is still to be skipped
  std::array<char, k_window> held_{};
  std::size_t held_size_ = 0;
};

// The LDesc lines of a lone Desc line's rest: the desc rule, ten lines at
// most.
std::string ldesc_lines(std::string_view rest);

// The LDesc lines of `texts`, one text after another, each cut to the
// width as another tool's LDesc line is (the ldesc rule), whether it is
// UTF-8 judged for each alone: every line of a FILE_ID.DIZ, however many.
std::string ldesc_lines_of(const std::vector<std::string>& texts);

}  // namespace brimtal
