#include "command_line.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform.h"
#include "reasons.h"
#include "ticket.h"
#include "version.h"

namespace brimtal {
namespace {

constexpr std::string_view k_title = BRIMTAL_TITLE;

constexpr std::string_view k_release =
    "  Release " BRIMTAL_VERSION " of 2026-12-16, by the Brimtal developers";

// The usage text, the original's, printed wherever the tool refuses. Its
// first two lines, the title and the release, are what --version prints.
// The "%%" are literal: the line shows a command of a batch file.
constexpr std::string_view k_usage[] = {
    k_title,
    k_release,
    "  Copies Desc to LDesc in TIC file, if LDesc does not exist.",
    "  Splits lines, even if LDesc is longer than 45 characters.",
    "  Yes, word wrapping should work...",
    "",
    "  Syntax: Brimtal <TIC file>",
    "",
    "  Simply run me before your Ticker, your batch file may look like this:",
    "",
    "  @for %%f in (*.TIC) do Brimtal %%f",
    "  @MyTicker -tickit",
};

constexpr std::size_t k_version_lines = 2;

// What --help prints: the usage, what the tool does, its options, its exit
// codes, and where its manual and examples are.
constexpr std::string_view k_help[] = {
    "Usage: brimtal [--diz] TICKET",
    "Give a FidoNet file-echo ticket (.TIC) a long description. A ticket without",
    "LDesc lines gets its Desc lines' text word-wrapped into LDesc lines of at most",
    "45 bytes; one whose first LDesc line is longer has its LDesc lines cut to",
    "that width, every word kept. Run it on each ticket before the ticket",
    "processor.",
    "",
    "  --diz      where the ticket has no LDesc line, take its long description",
    "             from the FILE_ID.DIZ of the ZIP archive its File line names,",
    "             beside the ticket",
    "  --help     print this help and exit",
    "  --version  print the title and release and exit",
    "",
    "Exit status:",
    "  0  the ticket already has a long description that fits; it is unchanged",
    "  1  usage error, or the ticket could not be read or changed: it is unchanged",
    "  2  LDesc lines were written",
    "",
#ifdef _WIN32
    "Full manual: brimtal.txt, beside brimtal.exe. A batch loop to copy:",
    "brimtal-inbound.cmd, beside it.",
#else
    "Full manual: man brimtal. A batch loop and a binkd hook to copy:",
    "/usr/share/doc/brimtal/examples/ (the Debian and RPM packages),",
    "/usr/local/share/doc/brimtal/examples/ (cmake --install, or the tarball",
    "installed as its README says), examples/ (the source).",
#endif
};

// The help and the version answer a user at a terminal, and end their
// lines as the system's other programs do. Everything a batch log keeps
// (the status line, the usage text of a refusal, the reasons) ends in CR
// LF, as it always has.
#ifdef _WIN32
constexpr std::string_view k_answer_line_end = "\r\n";
#else
constexpr std::string_view k_answer_line_end = "\n";
#endif

// The first `count` lines of a text, each ended with `end`.
template <std::size_t n>
std::string lines(const std::string_view (&text)[n], std::string_view end, std::size_t count = n) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    joined += text[i];
    joined += end;
  }
  return joined;
}

void print_usage() {
  // Standard error is the last place a failure could be reported.
  std::string ignored;
  write_stderr(lines(k_usage, k_line_end), &ignored);
}

// The help or the version, on standard output: exit 0, or 1 with the
// reason when it cannot be written.
int print(const std::string& text) {
  std::string err;
  if (write_stdout(text, &err)) return k_exit_answered;
  report("standard output", err);
  return k_exit_failed;
}

}  // namespace

Command read_command_line(int argc, const char* const* argv) {
  Command command;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--diz") {
    command.diz = true;
    first = 2;
  }
  command.given = argc > first ? argc - first : 0;
  if (command.given != 1) return command;
  // A ticket named like an option is reached as ./--help; one named like
  // no option is taken as it stands, where it exists.
  const std::string_view argument = argv[first];
  command.path = argv[first];
  if (argument == "--help") {
    command.kind = Command::Kind::help;
  } else if (argument == "--version") {
    command.kind = Command::Kind::version;
  } else if (!argument.empty() && argument[0] == '-' && !name_exists(command.path)) {
    command.kind = Command::Kind::unknown_option;
  } else {
    command.kind = Command::Kind::ticket;
  }
  return command;
}

int answer(const Command& command) {
  switch (command.kind) {
    case Command::Kind::help:
      return print(lines(k_help, k_answer_line_end));
    case Command::Kind::version:
      return print(lines(k_usage, k_answer_line_end, k_version_lines));
    case Command::Kind::unknown_option:
      print_usage();
      say(reason::unknown_option(shown_name(command.path)));
      return k_exit_failed;
    case Command::Kind::ticket:
    case Command::Kind::wrong_count:
      break;
  }
  print_usage();
  say(reason::wrong_count(command.given));
  return k_exit_failed;
}

void refuse(std::string_view shown_name, std::string_view reason) {
  print_usage();
  report(shown_name, reason);
}

void report(std::string_view what, std::string_view reason) {
  std::string ignored;
  write_stderr({"brimtal: ", what, ": ", reason, k_line_end}, &ignored);
}

void report_now(std::string_view what, std::string_view reason) {
  // Made whole in a buffer of its own, for one write that allocates nothing;
  // a line too long for it is not said.
  char line[k_at_once_max];
  std::size_t size = 0;
  for (std::string_view piece :
       {std::string_view("brimtal: "), what, std::string_view(": "), reason, k_line_end}) {
    if (piece.size() > sizeof line - size) return;
    std::memcpy(line + size, piece.data(), piece.size());
    size += piece.size();
  }
  write_stderr_now({line, size});
}

void say(std::string_view message) {
  std::string ignored;
  write_stderr({"brimtal: ", message, k_line_end}, &ignored);
}

std::string shown_name(std::string_view name) {
  static const char k_hex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(name.size());
  auto escape = [&](unsigned char byte) {
    shown += "\\x";
    shown += k_hex[byte >> 4];
    shown += k_hex[byte & 0xf];
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && i + 1 < name.size() &&
               (static_cast<unsigned char>(name[i + 1]) & 0xe0) == 0x80) {
      escape(byte);
      escape(static_cast<unsigned char>(name[++i]));
    } else {
      shown += name[i];
    }
  }
  return shown;
}

std::string status_start(std::string_view shown_name) {
  std::string status = "[";
  status += k_title;
  status += "] ";
  status += shown_name;
  status += ": ";
  return status;
}

}  // namespace brimtal
