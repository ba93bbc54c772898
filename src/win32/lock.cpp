// The lock on a ticket: one byte far past its end, waited for in short
// tries.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <string>

#include "platform.h"
#include "win32.h"

namespace brimtal {

using win32::at;
using win32::failed;
using win32::handle;

Status lock_exclusive(const File& file, std::chrono::milliseconds wait, std::string* err) {
  // A lock on Windows keeps everyone else from the bytes it covers, so it
  // covers one byte far past the end of any ticket: other programs read
  // and write the ticket as before, and only a second run waits. A blocked
  // LockFileEx has no time limit on a handle that is not overlapped, as
  // the ticket's is not: the wait tries again, every few milliseconds.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  DWORD pause = 1;
  for (;;) {
    OVERLAPPED where = at(0x7fffffffffffffffull - 1);
    if (LockFileEx(handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &where)) {
      return Status::done;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return failed(err);
    if (GetTickCount64() >= deadline) return Status::locked;
    Sleep(pause);
    pause = pause < 16 ? pause * 2 : 16;
  }
}

}  // namespace brimtal
