// What the end-to-end tests of the tool share: the texts it prints and a
// run on a ticket in a fresh directory.
#pragma once

#include <string>
#include <vector>

#include "test_files.h"
#include "version.h"

namespace brimtal::testing {

// The title and release, the usage text's first two lines.
inline const std::string k_title = "Brimtal v1.1";
inline const std::string k_release =
    "  Release " BRIMTAL_VERSION " of 2026-12-16, by the Brimtal developers";

inline const std::string k_usage =
    k_title + "\r\n" + k_release + "\r\n" +
    "  Copies Desc to LDesc in TIC file, if LDesc does not exist.\r\n"
    "  Splits lines, even if LDesc is longer than 45 characters.\r\n"
    "  Yes, word wrapping should work...\r\n"
    "\r\n"
    "  Syntax: Brimtal <TIC file>\r\n"
    "\r\n"
    "  Simply run me before your Ticker, your batch file may look like this:\r\n"
    "\r\n"
    "  @for %%f in (*.TIC) do Brimtal %%f\r\n"
    "  @MyTicker -tickit\r\n";

// The help and the version end their lines as the system's programs do.
#ifdef _WIN32
inline const std::string k_answer_line_end = "\r\n";
#else
inline const std::string k_answer_line_end = "\n";
#endif

// What --version prints: the title and release.
inline const std::string k_version = k_title + k_answer_line_end + k_release + k_answer_line_end;

// What --help prints.
inline std::string help_text() {
  const char* const lines[] = {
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
  std::string text;
  for (const char* line : lines) text += line + k_answer_line_end;
  return text;
}

inline const std::string k_exists = "LDesc already exists";
inline const std::string k_inserted = "Inserting LDesc";
inline const std::string k_replaced = "Removing LDesc / Inserting LDesc";

inline std::string status(const std::string& path, const std::string& ending) {
  return "[Brimtal v1.1] " + path + ": " + ending + "\r\n";
}

inline std::string x(std::size_t n) { return std::string(n, 'x'); }

// A ticket whose LDesc line another tool made too wide, and what a rewrite
// makes of it: its LDesc text cut to the width, after its other lines.
inline const std::string k_wide_ldesc = "LDesc " + x(50) + "\r\nDesc d\r\n";
inline const std::string k_rewrapped = "Desc d\r\nLDesc " + x(45) + "\r\nLDesc " + x(5) + "\r\n";

// What a run leaves of "Desc d", or of k_wide_ldesc.
inline std::string changed(const std::string& before) {
  return before == k_wide_ldesc ? k_rewrapped : before + "LDesc d\r\n";
}

// Runs the tool on a ticket named T.TIC holding `before`, from inside its
// directory.
struct TicketRun {
  ToolRun run;
  std::string after;
  std::vector<std::string> names;  // what the directory holds afterwards
};

inline TicketRun run_on(const std::string& before, ToolOptions options = {}) {
  TempDir dir;
  write_file(dir.file("T.TIC"), before);
  options.cwd = dir.path();
  TicketRun result;
  result.run = run_tool({"T.TIC"}, options);
  result.after = read_file(dir.file("T.TIC"));
  result.names = dir.names();
  return result;
}

}  // namespace brimtal::testing
