// Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown held back
// while a change is made.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>

#include "platform.h"
#include "win32.h"

namespace brimtal {

namespace {

std::atomic<bool> stop_requested{false};

BOOL WINAPI hold_stop(DWORD event) {
  stop_requested = true;
  // On close, logoff and shutdown the process ends as soon as this returns:
  // it waits instead, until the run has removed its temporary file and ends
  // the process itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(INFINITE);
  }
  return TRUE;  // handled: the run ends once its temporary file is gone
}

}  // namespace

// Faults end the process through the system's own error handling; the
// temporary file is not removed then.
void remove_on_fault(const Place&, const std::string&) {}
void keep_on_fault() {}

// Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown are held
// back while a temporary file exists; the run polls pending() and, once the
// file is removed, ends as an interrupted program does.
void StopSignals::hold() {
  if (held_ != 0) return;
  stop_requested = false;
  if (SetConsoleCtrlHandler(hold_stop, TRUE)) held_ = 1;
}

// Windows reports no fault by a signal another process could send.
void StopSignals::hold_and_catch_faults() { hold(); }

StopSignals::~StopSignals() { let_through(); }

void StopSignals::let_through() {
  if (held_ == 0) return;
  if (stop_requested) ExitProcess(STATUS_CONTROL_C_EXIT);
  SetConsoleCtrlHandler(hold_stop, FALSE);
  held_ = 0;
}

bool StopSignals::pending() const { return stop_requested; }

}  // namespace brimtal
