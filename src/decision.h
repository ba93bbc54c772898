// What a ticket needs, and the reading that decides it: the scan for its
// first LDesc line, which also says when a ticket the tool wrote is final
// and every byte an append adds, and the writers of a replacement's new
// contents. Reads an Input and writes a LineWriter: no I/O of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ticket.h"

namespace brimtal {

// The longest rest of a first LDesc line, separator included, that the
// ticket keeps: as wide as a wrapped line with its separator counted in, so
// a space and 44 bytes of text.
constexpr std::size_t k_acceptable_ldesc = k_slot_width;

// What a scan found the ticket needs.
struct Need {
  enum class Change {
    none,
    append,   // `lines` added at the ticket's end
    replace,  // the ticket's bytes but for its final Ctrl-Z, which an append
              // cannot take away, then `lines`, in the ticket's place
    rewrite,  // the ticket rewritten, its LDesc lines cut to the width
  } change = Change::none;
  // For an append and a replacement: every byte that follows the ticket's
  // own: a line end where its last line has none, then the LDesc lines
  // made of its Desc lines.
  std::string lines;
  // For a rewrite: where the ticket's first LDesc line begins.
  std::uint64_t first_ldesc = 0;
};

// Reads a ticket of about `ticket_size` bytes from `input`, and says whether
// it needs a change, and which.
//
// The first LDesc line decides: where it fits, the ticket is left as it is;
// where it is over-long, the ticket is rewritten, but for one that is
// final: every LDesc line, wherever it stands, is one a rewrite writes as it
// stands ("LDesc", one space and at most a line's width of text), so a
// rewrite would write the same lines. Without an LDesc line, the ticket
// gets the wrap of each of its Desc lines in turn, ten lines in all at most,
// or, without a Desc line, one line "LDesc " alone.
bool scan(Input& input, std::uint64_t ticket_size, Need* need, std::string* err);

// Writes the ticket as a rewrite leaves it, read from `input`: every line
// but its LDesc lines, then new LDesc lines made of the old ones' texts,
// read again from the first of them at `first_ldesc`: each text of at most
// a line's width as it is, a longer one cut to the width, so that the new
// lines' texts, joined, are the old lines' texts, joined.
bool write_rewritten(Input& input, std::uint64_t ticket_size, std::uint64_t first_ldesc,
                     LineWriter& out, std::string* err);

// The file a ticket announces: the first word of its first File line, and
// the CRC-32 its first Crc line gives, in hexadecimal. A word longer than
// the bytes a record keeps of its line is longer than any file's name: its
// start is kept, to be shown.
struct Announced {
  std::string name;        // empty where the ticket has no File line
  bool name_whole = true;  // false where only the name's start was kept
  bool has_crc = false;    // the ticket has a Crc line
  bool crc_read = false;   // and its value is a CRC-32: one to eight hex digits
  std::uint32_t crc = 0;
};
bool announced_file(Input& input, std::uint64_t ticket_size, Announced* announced,
                    std::string* err);

// Makes the need's LDesc lines of `texts`, the lines of the archive's
// FILE_ID.DIZ, in place of those of its Desc lines: every one, each cut to
// the width as another tool's LDesc line is. For an append or a
// replacement.
void take_lines_of(const std::vector<std::string>& texts, Need* need);

// Writes the ticket of `ticket_size` bytes, read from `input`, as its
// replacement leaves it: its bytes as they stand but for the last, its
// final Ctrl-Z, then `lines`.
bool write_replaced(Input& input, std::uint64_t ticket_size, std::string_view lines,
                    LineWriter& out, std::string* err);

}  // namespace brimtal
