// The archive a ticket announces, and the long description it holds: its
// FILE_ID.DIZ, which an uploader puts in a ZIP archive for this very use.
// The archive is the file the ticket's File line names, beside the ticket,
// opened by the ticket's own rules; it is only read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "decision.h"
#include "platform.h"

namespace brimtal {

// The most of a FILE_ID.DIZ that is read: its own rules allow ten lines of
// 45 characters, some 450 bytes, and real ones break them, with art,
// escapes and more lines; one larger than this is no description, and is
// not even inflated.
constexpr std::size_t k_diz_max = std::size_t{64} << 10;

// The lines of the FILE_ID.DIZ of the archive the ticket at `ticket`
// announces, cleaned (diz_lines). The archive's name is the File line's
// first word, a plain name (no directory part, not "." or ".."), found
// beside the ticket as named or, failing that, the one file whose name is
// it but for the case of ASCII letters; the DIZ lies at the archive's top
// level, its name in any case. Where the ticket has a Crc line, the
// archive's CRC-32 must be the one it gives.
//
// False where there is no DIZ to use: with `why` empty where there is
// simply none (no File line, no such file, no ZIP, no DIZ in it, nothing
// left of it once cleaned); with `why`, in the tool's words, where the
// archive is there but its DIZ cannot be used (damaged, encrypted, too
// large, the wrong CRC-32, a name that is no plain name or names several
// files, a link another user put on the way, a read that fails).
bool diz_of(const Place& ticket, const Announced& announced, std::vector<std::string>* lines,
            std::string* why);

}  // namespace brimtal
