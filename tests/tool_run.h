// What the end-to-end tests of the tool share: the texts it prints and a
// run on a ticket in a fresh directory.
#pragma once

#include <string>
#include <vector>

#include "test_files.h"

namespace brimtal::testing {

// What --version prints: the usage text's first two lines.
inline const std::string k_version =
    "Brimtal v1.1\r\n"
    "  Release 1.1.0 of 2026-12-16, by the Brimtal developers\r\n";

inline const std::string k_usage =
    k_version +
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

// What --help prints.
inline const std::string k_help =
    "Usage: brimtal TICKET\r\n"
    "Give a FidoNet file-echo ticket (.TIC) a long description. A ticket without\r\n"
    "LDesc lines gets its Desc text word-wrapped into LDesc lines of at most 45\r\n"
    "bytes; one whose first LDesc line is longer has its LDesc lines rewritten.\r\n"
    "Run it on each ticket before the ticket processor.\r\n"
    "\r\n"
    "  --help     print this help and exit\r\n"
    "  --version  print the title and release and exit\r\n"
    "\r\n"
    "Exit status:\r\n"
    "  0  the ticket already has a long description that fits; it is unchanged\r\n"
    "  1  usage error, or the ticket could not be read or changed: it is unchanged\r\n"
    "  2  LDesc lines were written\r\n"
    "\r\n"
#ifdef _WIN32
    "Full manual: brimtal.txt, beside brimtal.exe. A batch loop to copy:\r\n"
    "brimtal-inbound.cmd, beside it.\r\n";
#else
    "Full manual: man brimtal. A batch loop and a binkd hook to copy:\r\n"
    "/usr/share/doc/brimtal/examples/ (Debian package), examples/ (source).\r\n";
#endif

inline const std::string k_exists = "LDesc already exists";
inline const std::string k_inserted = "Inserting LDesc";
inline const std::string k_replaced = "Removing LDesc / Inserting LDesc";

inline std::string status(const std::string& path, const std::string& ending) {
  return "[Brimtal v1.1] " + path + ": " + ending + "\r\n";
}

inline std::string x(std::size_t n) { return std::string(n, 'x'); }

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
