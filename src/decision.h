// What a ticket needs, and the reading that decides it: the scan for its
// first LDesc line, with the comparison that says a ticket the tool wrote
// is final, and the writer of a rewrite's new contents. Reads an Input and
// writes a LineWriter: no I/O of its own.
#pragma once

#include <cstdint>
#include <string>

#include "ticket.h"

namespace brimtal {

// The longest rest of a first LDesc line, separator included, that the
// ticket keeps: as wide as a wrapped line with its separator counted in, so
// a space and 44 bytes of text.
constexpr std::size_t k_acceptable_ldesc = k_slot_width;

// What a scan found the ticket needs.
struct Need {
  enum class Change { none, append, rewrite } change = Change::none;
  // What to wrap: the last Desc line for an append; for a rewrite, the
  // first LDesc line, which is wrapped where the ticket has no Desc line.
  Record description;
};

// Reads a ticket of about `ticket_size` bytes from `input`, and says whether
// it needs a change, and which. The first LDesc line decides; but one a
// wrap could have written (a separator and a line's width: one byte too
// long to be kept, as a first line cut hard is) makes the scan read on:
// where the ticket's LDesc lines are exactly those a rewrite would write,
// wherever they stand, the ticket is final and is left as it is, whatever
// its other lines hold.
bool scan(Input& input, std::uint64_t ticket_size, Need* need, std::string* err);

// Writes the ticket as a rewrite leaves it, read from `input`: every line
// but its LDesc lines, then the LDesc lines wrapped from its description,
// the last Desc line's or, in a ticket without one, that of `description`
// as given (the over-long LDesc line).
bool write_rewritten(Input& input, std::uint64_t ticket_size, Record description, LineWriter& out,
                     std::string* err);

}  // namespace brimtal
