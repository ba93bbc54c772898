// The lock on a ticket, and the timer that bounds the wait for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform.h"
#include "posix.h"

namespace brimtal {

using posix::descriptor;
using posix::fail;
using posix::failed;

namespace {

// The lock wait's timer: set when it went off; and when a signal of the
// same number came from elsewhere meanwhile, to be passed on.
std::atomic<bool> lock_timer_fired{false};
std::atomic<bool> lock_timer_signal_from_elsewhere{false};
constexpr int k_lock_timer_signal = SIGALRM;

void on_lock_timer(int, siginfo_t* info, void*) {
  if (info->si_code == SI_TIMER) {
    lock_timer_fired = true;
  } else {
    lock_timer_signal_from_elsewhere = true;
  }
}

// Once the wait is over, the timer goes off again this often, so that an
// alarm that came before the blocking call began (the run held up between
// arming the timer and waiting: a stopped process resumed, a loaded
// machine) is followed by one that ends it.
constexpr long k_rearm_ns = 100000000;  // a tenth of a second

// While it lives, the lock timer's signal wakes this thread from a blocked
// call after `wait`, and again and again after that: a timer aimed at this
// thread alone, its signal caught and let through; everything is as before
// once it ends. A signal of the same number sent from outside meanwhile is
// passed on then.
class LockTimer {
 public:
  explicit LockTimer(std::chrono::milliseconds wait) {
    lock_timer_fired = false;
    lock_timer_signal_from_elsewhere = false;
    struct sigaction action = {};
    action.sa_sigaction = on_lock_timer;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the blocked call returns EINTR
    sigemptyset(&action.sa_mask);
    ::sigaction(k_lock_timer_signal, &action, &previous_action_);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, k_lock_timer_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, &previous_mask_);
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = k_lock_timer_signal;
    event._sigev_un._tid = ::gettid();  // glibc names no member for it
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    struct itimerspec when = {};
    auto count = wait.count() > 0 ? wait.count() : 1;
    when.it_value.tv_sec = static_cast<time_t>(count / 1000);
    when.it_value.tv_nsec = static_cast<long>(count % 1000) * 1000000;
    when.it_interval.tv_nsec = k_rearm_ns;
    armed_ = ::timer_settime(timer_, 0, &when, nullptr) == 0;
    if (!armed_) ::timer_delete(timer_);
  }
  ~LockTimer() {
    if (armed_) ::timer_delete(timer_);
    ::sigaction(k_lock_timer_signal, &previous_action_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    if (lock_timer_signal_from_elsewhere) (void)::raise(k_lock_timer_signal);
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;

  // False when no timer could be had: the caller must not block.
  bool armed() const { return armed_; }

 private:
  struct sigaction previous_action_ = {};
  sigset_t previous_mask_{};
  timer_t timer_{};
  bool armed_ = false;
};

}  // namespace

Status lock_exclusive(const File& file, std::chrono::milliseconds wait, std::string* err) {
  for (;;) {
    if (::flock(descriptor(file), LOCK_EX | LOCK_NB) == 0) return Status::done;
    if (errno == EWOULDBLOCK) break;
    // An NFS client emulates the lock by a lock on the file's bytes, which
    // it takes exclusively only for a handle open for writing.
    if (errno == EBADF) {
      int mode = ::fcntl(descriptor(file), F_GETFL);
      if (mode >= 0 && (mode & O_ACCMODE) == O_RDONLY) return Status::needs_write_access;
      errno = EBADF;
    }
    if (errno != EINTR) return failed(err);
  }
  if (wait.count() <= 0) return Status::locked;
  LockTimer timer(wait);
  if (!timer.armed()) return failed(err);
  for (;;) {
    if (::flock(descriptor(file), LOCK_EX) == 0) return Status::done;
    if (errno != EINTR) return failed(err);
    if (lock_timer_fired) return Status::locked;
  }
}

}  // namespace brimtal
