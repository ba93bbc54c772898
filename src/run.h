// The run: command line, the scan of the ticket and what it decides, the
// status line and the exit code.
#pragma once

#include <chrono>
#include <cstdint>

namespace brimtal {

// How long a run waits for another program's lock on the ticket before it
// leaves the ticket as it is: long enough for any run of this tool, short
// enough that a lock held for ever cannot stall a batch loop.
constexpr std::chrono::milliseconds k_lock_wait{60000};

// The largest ticket a run reads: tickets are a few KB, and the largest of
// any use, a 100 MiB one or one with a 100 MB description, are far below
// it. A larger one is refused before a byte of it is read: another user can
// make a sparse file of a petabyte in an instant, which a run would read
// for hours, its lock held, and a rewrite would write out as bytes. Below
// 4 GiB, so that every size it accepts fits a 32-bit system's numbers.
constexpr std::uint64_t k_largest_ticket = std::uint64_t{1} << 30;

// Runs the tool on its command line; returns the exit code.
int run(int argc, const char* const* argv, std::chrono::milliseconds lock_wait = k_lock_wait);

#ifdef _WIN32
// The same for a command line as Windows gives it, in UTF-16, so that any
// path arrives intact: a name with no UTF-8 form (an unpaired surrogate) is
// refused rather than turned into the name of another file.
int run(int argc, const wchar_t* const* argv);
#endif

}  // namespace brimtal
