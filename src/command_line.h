// The command line, and what the tool says to its user: the help, the
// version, the usage text of a refusal, the status line's pieces, the
// reasons on standard error, and how a ticket's name is shown in them.
#pragma once

#include <string>
#include <string_view>

namespace brimtal {

// Exit codes.
constexpr int k_exit_ldesc_exists = 0;  // the ticket is left as it was
constexpr int k_exit_failed = 1;        // usage error, or the ticket could not be changed
constexpr int k_exit_ldesc_written = 2;
constexpr int k_exit_answered = 0;  // --help and --version

// What a command line asks for: a ticket's path (its one argument), the
// help, the version, or nothing the tool can do (not one argument, or one
// that starts with "-", is no option, and names no file).
struct Command {
  enum class Kind { ticket, help, version, wrong_count, unknown_option } kind = Kind::wrong_count;
  const char* path = nullptr;  // with Kind::ticket and Kind::unknown_option
  int given = 0;               // how many arguments were given, an option before them aside
  // --diz, before the ticket: a ticket without LDesc lines takes them from
  // the FILE_ID.DIZ of the archive it announces.
  bool diz = false;
};
Command read_command_line(int argc, const char* const* argv);

// Answers a command that names no ticket: the help or the version on
// standard output, or the usage text and what was wrong on standard error.
// Returns the exit code.
int answer(const Command& command);

// The usage text, then one line "brimtal: NAME: REASON", on standard error:
// a ticket that cannot be opened, as the batch log has always seen it.
void refuse(std::string_view shown_name, std::string_view reason);

// One line "brimtal: WHAT: REASON" on standard error, written without
// allocating memory, so that it can be said once the ticket is changed.
void report(std::string_view what, std::string_view reason);

// The same line, but only where it can be written at once, else not at
// all: what a run says while it waits for another program, or as a stop
// ends it, which standard error must never hold up.
void report_now(std::string_view what, std::string_view reason);

// One line "brimtal: MESSAGE" on standard error.
void say(std::string_view message);

// The ticket's name as the status line and the reasons show it: every byte
// as it is, but for the control bytes (0x00 to 0x1F and 0x7F) and the
// control characters U+0080 to U+009F in UTF-8 (0xC2 and a byte 0x80 to
// 0x9F), wherever they stand, which are shown as \xHH, so that a name that
// came from a remote system can neither break the line nor reach the
// terminal (U+009B is a CSI to a terminal that takes UTF-8). A lone byte
// 0x80 to 0x9F is a letter in the code pages FidoNet uses (CP437, CP866),
// and is shown as it is.
std::string shown_name(std::string_view name);

// The status line: its start, "[Brimtal v1.1] NAME: ", written before the
// ticket is touched, and the endings that complete it.
std::string status_start(std::string_view shown_name);
constexpr std::string_view k_exists = "LDesc already exists";
constexpr std::string_view k_inserted = "Inserting LDesc";
constexpr std::string_view k_replaced = "Removing LDesc / Inserting LDesc";
constexpr std::string_view k_not_changed = "ticket not changed";
constexpr std::string_view k_not_replaced = "Removing LDesc / ticket not changed";
constexpr std::size_t k_longest_ending = k_not_replaced.size();

}  // namespace brimtal
