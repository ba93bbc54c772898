// Starting the built tool on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>

#include "platform.h"
#include "test_files.h"

namespace brimtal::testing {
namespace {

// One argument as the C runtime splits a command line: in double quotes,
// backslashes doubled before a quote, quotes escaped.
std::wstring quoted(const std::wstring& argument) {
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows what they mean. Before a quote they
    // are doubled, plus one to escape the quote, so one backslash and a quote become three
    // backslashes and a quote; before anything else they go out unchanged.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    result.append(backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  // Trailing backslashes meet the closing quote, so they are doubled: an argument ending in one
  // backslash ends in two, and the quote still closes it.
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

// The TRUE in the security attributes lets a child process inherit the handle. The caller must
// close it.
HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle =
      CreateFileW(wide_from_utf8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return handle;
}

}  // namespace

// The returned value is an open process handle, which wait_tool() closes, so each process is
// waited for once.
Process start_tool(const std::vector<std::string>& args, const ToolOptions& options,
                   const std::string& out_path, const std::string& err_path) {
  std::wstring command_line = quoted(wide_from_utf8(BRIMTAL_EXE));
  for (const std::string& arg : args) command_line += L" " + quoted(wide_from_utf8(arg));
  HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  // A stale handle takes the place of standard output, yet the output file is still created, and
  // stays empty.
  startup.hStdOutput =
      options.stale_stdout != 0 ? reinterpret_cast<HANDLE>(options.stale_stdout) : out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::wstring cwd = wide_from_utf8(options.cwd);
  // wine, after some hundred processes, now and then fails to start one
  // with an internal error that the next try does not meet.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    // With no application name given, the program is the first quoted word. CreateProcessW may
    // write to the command line, hence the mutable buffer.
    started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  // The child holds its own inherited copies.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    throw std::runtime_error("cannot start " + std::string(BRIMTAL_EXE) + ": error " +
                             std::to_string(GetLastError()));
  }
  CloseHandle(process.hThread);
  return reinterpret_cast<Process>(process.hProcess);
}

int wait_tool(Process process) {
  HANDLE handle = reinterpret_cast<HANDLE>(process);
  // Until the process ends, its exit code would read as STILL_ACTIVE.
  WaitForSingleObject(handle, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(handle, &code);
  CloseHandle(handle);
  // Codes above INT_MAX turn negative: 0xC0000005 gives -1073741819.
  return static_cast<int>(code);
}

}  // namespace brimtal::testing
