// The run: command line, the scan of the ticket and what it decides, the
// status line and the exit code.
#pragma once

namespace brimtal {

// Exit codes.
constexpr int k_exit_ldesc_exists = 0;  // the ticket is left as it was
constexpr int k_exit_failed = 1;        // usage error, or the ticket could not be changed
constexpr int k_exit_ldesc_written = 2;

// Runs the tool on its command line; returns the exit code.
int run(int argc, const char* const* argv);

}  // namespace brimtal
