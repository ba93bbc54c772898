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
