// The stop signals held back while a change is made, and a real fault that
// removes the temporary file before the process ends by it. The mask is
// changed with the raw system call, which takes every signal.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "platform.h"
#include "posix.h"

namespace brimtal {

using posix::descriptor;

namespace {

// The signals as the kernel counts them, one bit each: the C library keeps
// two of them (32 and 33) out of every set it is given, so the mask is
// changed with the system call itself, which takes them like any other.
using SignalBits = std::uint64_t;
constexpr int k_signal_count = 64;

SignalBits bit(int sig) { return SignalBits{1} << (sig - 1); }

// The signals that report a fault of the process itself. Sent by another
// process, they are a stop from outside like any other; raised by a real
// fault, they end the process at once, once any temporary file is gone.
constexpr int k_fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// Signals whose default action does not end the process (it ignores them,
// or stops and continues it), and those no process can hold back.
constexpr int k_harmless_signals[] = {SIGCHLD, SIGCONT,  SIGTSTP, SIGTTIN, SIGTTOU,
                                      SIGURG,  SIGWINCH, SIGKILL, SIGSTOP};

bool is_fault_signal(int sig) {
  return std::find(std::begin(k_fault_signals), std::end(k_fault_signals), sig) !=
         std::end(k_fault_signals);
}

// Every other signal is a stop from outside, held back by blocking it.
bool is_blocked_stop_signal(int sig) {
  return !is_fault_signal(sig) &&
         std::find(std::begin(k_harmless_signals), std::end(k_harmless_signals), sig) ==
             std::end(k_harmless_signals);
}

bool change_mask(int how, SignalBits set, SignalBits* previous) {
  return ::syscall(SYS_rt_sigprocmask, how, &set, previous, sizeof(SignalBits)) == 0;
}

SignalBits pending_signals() {
  SignalBits set = 0;
  if (::syscall(SYS_rt_sigpending, &set, sizeof set) != 0) return 0;
  return set;
}

// A fault signal sent from outside while they were held: the first one.
std::atomic<int> held_fault{0};

// The temporary file a fault must not leave behind: its directory and name,
// kept where a signal handler can reach them without allocating.
std::atomic<int> cleanup_directory{-1};
char cleanup_name[64];

void on_fault_signal(int sig, siginfo_t* info, void*) {
  // SI_USER, SI_QUEUE, SI_TKILL and the like are zero or less: another
  // process sent it, as a service manager's watchdog sends SIGABRT.
  if (info->si_code <= 0 && info->si_pid != ::getpid()) {
    int none = 0;
    held_fault.compare_exchange_strong(none, sig);
    return;
  }
  // A real fault: the process ends by it, but the temporary file goes first.
  int directory = cleanup_directory.exchange(-1);
  if (directory >= 0) (void)::unlinkat(directory, cleanup_name, 0);
  (void)::signal(sig, SIG_DFL);
  (void)::raise(sig);  // taken once the handler returns, as the fault would be
}

}  // namespace

void remove_on_fault(const Place& place, const std::string& temp_name) {
  if (temp_name.size() >= sizeof cleanup_name) return;
  std::memcpy(cleanup_name, temp_name.c_str(), temp_name.size() + 1);
  cleanup_directory = descriptor(place.directory);
}

void keep_on_fault() { cleanup_directory = -1; }

namespace {

// The stop signals, and with them the fault signals when `faults` is set.
SignalBits stop_signals(bool faults) {
  SignalBits set = 0;
  for (int sig = 1; sig <= k_signal_count; ++sig) {
    if (is_blocked_stop_signal(sig) || (faults && is_fault_signal(sig))) set |= bit(sig);
  }
  return set;
}

// Blocks the signals of `set`; gives those that were not blocked before.
SignalBits block(SignalBits set) {
  SignalBits previous = 0;
  return change_mask(SIG_BLOCK, set, &previous) ? set & ~previous : 0;
}

}  // namespace

void StopSignals::hold() {
  if (holding_) return;
  holding_ = true;
  // One call blocks them all: a real fault is delivered all the same, with
  // its default action, and abort() lets its own signal through.
  held_ = block(stop_signals(true));
}

void StopSignals::hold_and_catch_faults() {
  if (caught_ != 0) return;
  if (!holding_) {
    holding_ = true;
    held_ = block(stop_signals(false));
  }
  // The fault signals are caught instead, unless the caller ignores them.
  held_fault = 0;
  struct sigaction action = {};
  action.sa_sigaction = on_fault_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : k_fault_signals) {
    struct sigaction before = {};
    if (::sigaction(sig, &action, &before) != 0) continue;
    if (before.sa_handler == SIG_IGN) {
      (void)::sigaction(sig, &before, nullptr);
    } else {
      caught_ |= bit(sig);
    }
  }
  // Fault signals that hold() blocked go to their handler from now on: one
  // sent meanwhile is taken there at once.
  SignalBits blocked_faults = held_ & ~stop_signals(false);
  if (blocked_faults != 0 && change_mask(SIG_UNBLOCK, blocked_faults, nullptr)) {
    held_ &= ~blocked_faults;
  }
}

StopSignals::~StopSignals() { let_through(); }

void StopSignals::let_through() {
  keep_on_fault();
  for (int sig : k_fault_signals) {
    if ((caught_ & bit(sig)) == 0) continue;
    (void)::signal(sig, SIG_DFL);
  }
  caught_ = 0;
  // A fault signal held back meanwhile takes its effect now.
  if (int sig = held_fault.exchange(0); sig != 0) (void)::raise(sig);
  // As does a blocked one, once it is let through.
  if (held_ != 0) change_mask(SIG_UNBLOCK, held_, nullptr);
  held_ = 0;
}

bool StopSignals::pending() const {
  if (held_fault != 0) return true;
  SignalBits pending = pending_signals() & held_;
  for (int sig = 1; sig <= k_signal_count; ++sig) {
    if ((pending & bit(sig)) == 0) continue;
    // A signal the caller set to ignored stays pending while it is blocked,
    // and is dropped once it is let through: it stops nothing.
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    return true;
  }
  return false;
}

}  // namespace brimtal
