#include "ticket_file.h"

#include <algorithm>
#include <thread>

#include "reasons.h"

namespace brimtal {
namespace {

// How often a run looks at a ticket's name again when it was switched
// between the look and the open, and how often it follows a ticket that
// another run replaced while this one waited for its lock: a name replaced
// that often is not worth waiting for.
constexpr int k_attempts = 10;

// How long a run waiting for a lease to be given up sleeps between two
// tries: short at first, then longer.
constexpr std::chrono::milliseconds k_first_pause{1};
constexpr std::chrono::milliseconds k_longest_pause{50};

// Whether a call came to done; where it did not, the reason in the tool's
// own words for a kind of failure that has them: where a run gives up on
// it, this is said.
bool done(Status status, std::string* err) {
  switch (status) {
    case Status::done:
      return true;
    case Status::switched:
      *err = reason::k_switched;
      break;
    case Status::locked:
    case Status::busy:
      *err = reason::k_locked;
      break;
    case Status::failed:
    case Status::exists:
    case Status::missing:
    case Status::needs_write_access:
      break;
  }
  return false;
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                  std::chrono::milliseconds{0});
}

}  // namespace

bool TicketFile::open(const char* path, std::chrono::milliseconds wait, std::string* err) {
  path_ = path;
  deadline_ = std::chrono::steady_clock::now() + wait;
  Status opened = Status::failed;
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    opened = open_once(err);
    if (opened != Status::switched) break;
  }
  return done(opened, err);
}

Status TicketFile::open_once(std::string* err) {
  lock_holder_ = File();
  return while_busy([&] { return open_ticket(path_, &place_, &file_, &state_, err); }, nullptr,
                    err);
}

void TicketFile::notice_wait(std::chrono::steady_clock::time_point since) const {
  if (noticed_ || !notice_ || std::chrono::steady_clock::now() - since < k_wait_notice) return;
  noticed_ = true;
  notice_();
}

template <typename Open>
Status TicketFile::while_busy(Open open, const StopSignals* signals, std::string* err) const {
  const auto since = std::chrono::steady_clock::now();
  auto pause = k_first_pause;
  for (;;) {
    const Status opened = open();
    if (opened != Status::busy) return opened;
    notice_wait(since);
    if (signals != nullptr && signals->pending()) {
      *err = reason::k_interrupted;
      return Status::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline_) return Status::busy;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, k_longest_pause);
  }
}

Status TicketFile::lock_until_deadline(const File& file, std::string* err) const {
  // The first part of the wait is silent; after it, the run says that it
  // waits, and goes on waiting for what is left.
  const auto since = std::chrono::steady_clock::now();
  const auto first = std::min(left_until(deadline_), k_wait_notice);
  const Status locked = lock_exclusive(file, first, err);
  const auto left = left_until(deadline_);
  if (locked != Status::locked || left.count() == 0) return locked;
  notice_wait(since);
  return lock_exclusive(file, left, err);
}

bool TicketFile::open_writable(File* opened, FileState* state, const StopSignals* signals,
                               std::string* err) const {
  if (!done(while_busy([&] { return open_for_appending(place_, opened, err); }, signals, err),
            err)) {
    // The same reason whichever change was to be made.
    if (is_immutable(file_)) *err = reason::k_immutable;
    return false;
  }
  if (!file_state(*opened, state, err)) return false;
  if (state->id != state_.id) {
    *err = reason::k_switched;
    return false;
  }
  return true;
}

bool TicketFile::name_leads_here(FileState* named, std::string* err) const {
  std::string ignored;
  if (!name_state(place_, place_.name, named, &ignored) || named->id != state_.id) {
    *err = reason::k_switched;
    return false;
  }
  return true;
}

bool TicketFile::lock(std::chrono::milliseconds wait, std::string* err) {
  deadline_ = std::chrono::steady_clock::now() + wait;
  for (int attempt = 1;; ++attempt) {
    const Status locked = lock_until_deadline(file_, err);
    // Where the lock needs a handle open for writing (NFS), it is taken once
    // a change is decided, and the ticket is scanned as it is now.
    lock_deferred_ = locked == Status::needs_write_access;
    if (!lock_deferred_ && !done(locked, err)) return false;
    // Once locked, the ticket is as this run will see it: the state its
    // name shows is the locked file's own when the name still leads there.
    FileState named;
    if (name_leads_here(&named, err)) {
      state_ = named;
      return true;
    }
    // The file that was locked is no longer the ticket: start again on the
    // one the name leads to now.
    if (attempt == k_attempts || !done(open_once(err), err)) return false;
  }
}

bool TicketFile::lock_to_change(bool* as_scanned, std::string* err) {
  *as_scanned = true;
  for (int attempt = 1; lock_deferred_; ++attempt) {
    FileState named;
    // The name must lead to the ticket before anything is opened for
    // writing, and what was opened must be the ticket.
    if (name_leads_here(&named, err)) {
      if (!open_writable(&lock_holder_, &named, nullptr, err) ||
          !done(lock_until_deadline(lock_holder_, err), err)) {
        return false;
      }
      lock_deferred_ = false;
      // What the scan saw is looked at again under the lock.
      if (name_leads_here(&named, err)) {
        if (named != state_) *as_scanned = false;
        state_ = named;
        return true;
      }
    }
    // Another run replaced the ticket meanwhile: the file its name leads to
    // now is the one to scan.
    *as_scanned = false;
    if (attempt == k_attempts || !done(open_once(err), err) || !lock(left_until(deadline_), err)) {
      return false;
    }
  }
  return true;
}

bool TicketFile::open_for_writing(const StopSignals& signals, std::string* err) {
  if (writable_.is_open()) return true;
  // The name must hold the ticket before anything is opened for writing,
  // and what was opened must be the ticket.
  if (!check_unchanged(err)) return false;
  File opened;
  FileState state;
  if (!open_writable(&opened, &state, &signals, err)) return false;
  // On an overlay, the first open for writing of a file of the lower layer
  // copies it up, which moves its change time and nothing else: that is no
  // change another program made.
  if (state.changed_ns != state_.changed_ns && state.size == state_.size &&
      state.modified_ns == state_.modified_ns && opened_for_writing_moves_change_time(opened)) {
    state_.changed_ns = state.changed_ns;
  }
  writable_ = std::move(opened);
  return true;
}

bool TicketFile::check_unchanged(std::string* err) const {
  FileState named;
  if (!name_leads_here(&named, err)) return false;
  if (named != state_) {
    *err = reason::k_changed;
    return false;
  }
  return true;
}

bool TicketFile::append(std::string_view bytes, StopSignals& signals, std::string* err) {
  if (!open_for_writing(signals, err)) return false;
  const std::uint64_t size = state_.size;
  // What might be said once the bytes are written, said without allocating.
  err->reserve(reason::k_room);
  std::string undo_err;
  undo_err.reserve(reason::k_room);

  // From here a stop waits until the bytes are written and reported.
  signals.hold();
  if (signals.pending()) {
    *err = reason::k_interrupted;
    return false;
  }
  if (!check_unchanged(err)) return false;
  // Durable before the run says so. A failed close may mean the bytes never
  // reached the file (on a network file system, say): then too the ticket
  // gets its old bytes back.
  std::uint64_t written = 0;
  if (write_all(writable_, bytes, err, &written) && sync_data(writable_, err) &&
      close_duplicate(writable_, err)) {
    return true;
  }
  // Only the run's own bytes may go: not when another program wrote after
  // them meanwhile.
  FileState now;
  if (!file_state(writable_, &now, &undo_err) || now.size != size + written) {
    if (undo_err.empty()) undo_err = reason::k_written_meanwhile;
  } else {
    truncate_to(writable_, size, &undo_err);
  }
  if (!undo_err.empty()) {
    err->append(reason::k_not_restored);
    err->append(undo_err);
  }
  return false;
}

Replacement::~Replacement() {
  if (temp_name_.empty()) return;
  // Nothing can be reported from here: the run is already failing with the
  // reason that brought it here, and a leftover file is only wasted space.
  // A file another program is seen to have put under the temporary name is
  // not the run's to remove.
  keep_on_fault();
  std::string ignored;
  temp_.close(&ignored);
  FileState temp;
  if (!name_state(ticket_.place(), temp_name_, &temp, &ignored) || temp.id == temp_id_) {
    remove_temp_file(ticket_.place(), temp_name_, &temp_id_, &ignored);
  }
}

bool Replacement::open(const StopSignals& signals, std::string* err) {
  if (!ticket_.open_for_writing(signals, err)) return false;
  // The directory's sync is made sure of before anything changes, and so
  // is that the rename can be done: no temporary file is made that could
  // neither take the ticket's place nor be removed.
  if (!steering_may_replace(ticket_.place(), err) ||
      !prepare_directory_sync(ticket_.place(), &directory_sync_, err) ||
      !can_replace(directory_sync_, ticket_.file(), err)) {
    return false;
  }
  static const char k_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A hidden name with random letters and digits at its end: a "*.tic"
    // pattern, in any letter case, can never match it.
    unsigned char random[6];
    if (!random_(random, sizeof random)) {
      err->assign(reason::k_no_temp_file).append(reason::k_no_random);
      return false;
    }
    std::string name = ".brimtal-";
    for (unsigned char byte : random) name += k_letters[byte % (sizeof k_letters - 1)];
    const Status created = create_new_file(ticket_.place(), name, &temp_, err);
    if (created == Status::done) {
      // Which file it is, to tell it from one put under its name later.
      FileState state;
      if (!file_state(temp_, &state, err)) {
        std::string ignored;
        temp_.close(&ignored);
        remove_temp_file(ticket_.place(), name, nullptr, &ignored);
        return false;
      }
      temp_id_ = state.id;
      temp_name_ = std::move(name);
      remove_on_fault(ticket_.place(), temp_name_);
      return true;
    }
    if (created != Status::exists) {
      done(created, err);
      err->insert(0, reason::k_no_temp_file);
      return false;
    }
  }
  err->assign(reason::k_no_temp_file).append(reason::k_no_free_name);
  return false;
}

bool Replacement::commit(const StopSignals& signals, std::string* err, std::string* afterwards) {
  // The handle that proved write access goes first: Windows renames nothing
  // over a file that is open.
  if (!writer_.flush(err) || !copy_metadata(ticket_.file(), temp_, err) || !sync(temp_, err) ||
      !temp_.close(err) || !ticket_.close_for_writing(err)) {
    return false;
  }
  // What might be said once the ticket is replaced, said without
  // allocating.
  err->reserve(reason::k_room);
  afterwards->reserve(reason::k_room);
  std::string ignored;
  ignored.reserve(reason::k_room);
  // The last moment a stop can still leave the ticket as it was.
  if (signals.pending()) {
    *err = reason::k_interrupted;
    return false;
  }
  // Nothing but the rename comes after the last look at the ticket's name:
  // the temporary name still holds the file this run wrote, and the ticket
  // is as it was read.
  FileState temp;
  if (!name_state(ticket_.place(), temp_name_, &temp, &ignored) || temp.id != temp_id_) {
    *err = reason::k_temp_replaced;
    return false;
  }
  if (!ticket_.check_unchanged(err)) return false;
  if (!rename_over_ticket(ticket_.place(), temp_name_, temp_id_, ticket_.file(), err)) {
    return false;
  }
  keep_on_fault();
  temp_name_.clear();
  // The ticket holds the new bytes now: what is seen from here on is said,
  // and changes nothing about that. The ticket's name should lead to what
  // this run wrote; when it leads elsewhere, another program put a file
  // there right after the rename, or over the temporary name right before.
  FileState now;
  if (!name_state(ticket_.place(), ticket_.place().name, &now, &ignored)) {
    afterwards->append(reason::k_not_seen).append(ignored);
  } else if (now.id != temp_id_) {
    afterwards->append(reason::k_switched_after);
  }
  if (!sync_directory(directory_sync_, ticket_.file(), &ignored)) {
    if (!afterwards->empty()) afterwards->append("; ");
    afterwards->append(reason::k_unsynced).append(ignored);
  }
  return true;
}

}  // namespace brimtal
