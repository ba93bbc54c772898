// The console streams, and the process made ready for a run: no closed
// standard handle left for a file to take.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform.h"
#include "win32.h"

namespace brimtal {

using win32::fail;
using win32::handle;
using win32::write_handle;

// Bytes go out unchanged, whatever the console: the line ends are already
// CR LF, and a text mode would make them CR CR LF.
bool write_stdout(std::string_view bytes, std::string* err) {
  return write_handle(GetStdHandle(STD_OUTPUT_HANDLE), bytes, err);
}

bool write_stderr(std::string_view bytes, std::string* err) {
  return write_handle(GetStdHandle(STD_ERROR_HANDLE), bytes, err);
}

bool write_stderr(std::initializer_list<std::string_view> pieces, std::string* err) {
  for (std::string_view piece : pieces) {
    if (!write_stderr(piece, err)) return false;
  }
  return true;
}

// A file or the console takes the bytes at once. A pipe's writer cannot ask
// how much room it has left, and a write to a full pipe waits until its
// reader reads: nothing is written there.
bool write_stderr_now(std::string_view line) {
  if (line.size() > k_at_once_max) return false;
  HANDLE standard = GetStdHandle(STD_ERROR_HANDLE);
  const DWORD type = GetFileType(standard);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) return false;
  std::string ignored;
  return write_handle(standard, line, &ignored);
}

bool prepare_process(std::string*) {
  // A standard handle that was closed, but whose number the process was
  // given all the same, could be given to the ticket when it is opened, and
  // the status line written into it: such a handle is set aside before
  // anything is opened, so that writes to it fail.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE standard = GetStdHandle(which);
    DWORD flags = 0;
    if (standard != nullptr && standard != INVALID_HANDLE_VALUE &&
        !GetHandleInformation(standard, &flags)) {
      SetStdHandle(which, INVALID_HANDLE_VALUE);
    }
  }
  return true;
}

}  // namespace brimtal
