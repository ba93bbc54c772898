// Helpers for tests that work on real files and run the built tool. Paths
// are UTF-8 on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimtal::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names in the directory, sorted.
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);
// The bytes of a fixture under tests/data.
std::string fixture(std::string_view name);

struct ToolRun {
  int exit_code = -1;  // or 128 + the signal that ended it
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::string cwd;                 // where the tool runs; empty: here
  long long file_size_limit = -1;  // RLIMIT_FSIZE for the tool, when >= 0 (POSIX only)
  std::string stdout_path;         // send standard output there instead, appending
  // POSIX only:
  enum class Stdout { captured, closed, broken_pipe } stdout_kind = Stdout::captured;
  bool stderr_broken_pipe = false;     // standard error a pipe whose reader has gone
  int stderr_descriptor = -1;          // standard error this descriptor of the test's, when >= 0
  bool stderr_to_stdout = false;       // standard error the same file as standard output (2>&1)
  std::string stdin_path;              // standard input from there; empty: the null device
  bool as_other_user = false;          // run as user and group 65534 when started as root
  std::vector<int> ignored_signals;    // set to ignored before the tool starts
  int blocked_pending_signal = 0;      // blocked, and sent, before the tool starts
  long long address_space_limit = -1;  // RLIMIT_AS for the tool, when >= 0
  // The system's group file as the tool sees it (Linux, as root only): a
  // file mounted over /etc/group in a mount namespace of the tool's own.
  std::string group_file;
  std::string program;  // another build of the tool; empty: the tool
  // What tests/test_shim.cpp, loaded into the tool, makes happen (POSIX
  // builds that load libraries only); empty: nothing.
  std::string shim;
  // Windows only: a handle number the tool is given as its standard output
  // that is no open handle of its own; 0: the captured output.
  std::intptr_t stale_stdout = 0;
};

// A started tool: a process ID, or a Windows process handle.
using Process = std::intptr_t;

// Starts the built tool with `args` after the program name, its standard
// output and error going to the given files; wait_tool() collects it.
Process start_tool(const std::vector<std::string>& args, const ToolOptions& options,
                   const std::string& out_path, const std::string& err_path);
// The exit code, or 128 + the signal that ended the tool.
int wait_tool(Process process);

// Runs the built tool with `args` after the program name and waits for it.
ToolRun run_tool(const std::vector<std::string>& args, const ToolOptions& options = {});

#ifndef _WIN32
// Whether a run with `as_other_user` can start the tool as that user. Run
// as root, the tool is started from a copy in a directory of its own that
// every user may search, since the checkout may lie where user 65534 cannot
// reach (root's home, a directory made by mktemp). When even that copy
// cannot be started, `why` says why.
bool other_user_can_run(std::string* why);
#endif

}  // namespace brimtal::testing
