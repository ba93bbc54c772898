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

constexpr char k_ctrl_z = '\x1a';

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                  std::chrono::milliseconds{0});
}

}  // namespace

bool TicketFile::open(const char* path, std::chrono::milliseconds wait, std::string* err) {
  path_ = path;
  deadline_ = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    if (open_once(err)) return true;
    if (*err != reason::k_switched) return false;
  }
  return false;
}

bool TicketFile::open_once(std::string* err) {
  lock_holder_ = File();
  return while_busy(
      [&](bool* busy) { return open_ticket(path_, &place_, &file_, &state_, busy, err); }, nullptr,
      err);
}

void TicketFile::notice_wait(std::chrono::steady_clock::time_point since) const {
  if (noticed_ || !notice_ || std::chrono::steady_clock::now() - since < k_wait_notice) return;
  noticed_ = true;
  notice_();
}

template <typename Open>
bool TicketFile::while_busy(Open open, const StopSignals* signals, std::string* err) const {
  const auto since = std::chrono::steady_clock::now();
  auto pause = k_first_pause;
  for (;;) {
    bool busy = false;
    if (open(&busy)) return true;
    if (!busy) return false;
    notice_wait(since);
    if (signals != nullptr && signals->pending()) {
      *err = reason::k_interrupted;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
      *err = reason::k_locked;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, k_longest_pause);
  }
}

bool TicketFile::lock_until_deadline(const File& file, bool* locked, bool* needs_write_access,
                                     std::string* err) const {
  // The first part of the wait is silent; after it, the run says that it
  // waits, and goes on waiting for what is left.
  const auto since = std::chrono::steady_clock::now();
  const auto first = std::min(left_until(deadline_), k_wait_notice);
  if (!lock_exclusive(file, first, locked, needs_write_access, err)) return false;
  const auto left = left_until(deadline_);
  if (*locked || left.count() == 0) return true;
  notice_wait(since);
  return lock_exclusive(file, left, locked, needs_write_access, err);
}

bool TicketFile::open_writable(File* opened, FileState* state, const StopSignals* signals,
                               std::string* err) const {
  auto open = [&](bool* busy) { return open_for_appending(place_, opened, busy, err); };
  if (!while_busy(open, signals, err)) {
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
    bool locked = false;
    bool needs_write_access = false;
    lock_deferred_ = false;
    if (!lock_until_deadline(file_, &locked, &needs_write_access, err)) {
      // The lock needs a handle open for writing (NFS): it is taken once a
      // change is decided, and the ticket is scanned as it is now.
      if (!needs_write_access) return false;
      lock_deferred_ = true;
    } else if (!locked) {
      *err = reason::k_locked;
      return false;
    }
    // Once locked, the ticket is as this run will see it: the state its
    // name shows is the locked file's own when the name still leads there.
    FileState named;
    if (name_leads_here(&named, err)) {
      state_ = named;
      return true;
    }
    // The file that was locked is no longer the ticket: start again on the
    // one the name leads to now.
    if (attempt == k_attempts || !open_once(err)) return false;
  }
}

bool TicketFile::lock_to_change(bool* as_scanned, std::string* err) {
  *as_scanned = true;
  for (int attempt = 1; lock_deferred_; ++attempt) {
    FileState named;
    // The name must lead to the ticket before anything is opened for
    // writing, and what was opened must be the ticket.
    if (name_leads_here(&named, err)) {
      bool locked = false;
      bool needs_write_access = false;
      if (!open_writable(&lock_holder_, &named, nullptr, err) ||
          !lock_until_deadline(lock_holder_, &locked, &needs_write_access, err)) {
        return false;
      }
      if (!locked) {
        *err = reason::k_locked;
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
    if (attempt == k_attempts || !open_once(err) || !lock(left_until(deadline_), err)) {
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

bool TicketFile::append(std::string_view lines, StopSignals& signals, std::string* err,
                        std::string* afterwards) {
  if (!open_for_writing(signals, err)) return false;
  const std::uint64_t size = state_.size;

  // The last two bytes decide what precedes the lines.
  char tail[2] = {'\n', '\n'};
  std::size_t tail_size = size < 2 ? static_cast<std::size_t>(size) : 2;
  if (!read_at(file_, size - tail_size, tail + 2 - tail_size, tail_size, err)) return false;
  if (size > 0 && tail[1] == k_ctrl_z) {
    return replace_ctrl_z({tail, 1}, lines, signals, err, afterwards);
  }

  std::string bytes;
  if (size > 0 && tail[1] != '\n') bytes += k_line_end;
  bytes += lines;
  // What might be said once the lines are written, said without allocating.
  err->reserve(reason::k_room);
  std::string undo_err;
  undo_err.reserve(reason::k_room);

  // From here a stop waits until the lines are written and reported.
  signals.hold();
  if (signals.pending()) {
    *err = reason::k_interrupted;
    return false;
  }
  if (!check_unchanged(err)) return false;
  // Durable before the run says so. A failed close may mean the lines never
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

// The ticket's bytes up to its final Ctrl-Z, then the lines, CR LF between
// them when its last line has no line end, in its place at once. `before`
// is the byte before the Ctrl-Z, if there is one.
bool TicketFile::replace_ctrl_z(std::string_view before, std::string_view lines,
                                StopSignals& signals, std::string* err, std::string* afterwards) {
  signals.hold_and_catch_faults();
  Replacement replacement(*this);
  if (!replacement.open(signals, err)) return false;
  IoBuffer buffer(io_buffer_size(state_.size));
  for (std::uint64_t left = state_.size - 1; left > 0;) {
    if (signals.pending()) {
      *err = reason::k_interrupted;
      return false;
    }
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    std::ptrdiff_t n = read_some_at(file_, state_.size - 1 - left, buffer.get(), chunk, err);
    if (n < 0) return false;
    if (n == 0) {
      *err = reason::k_changed;
      return false;
    }
    replacement.writer().put({buffer.get(), static_cast<std::size_t>(n)});
    left -= static_cast<std::uint64_t>(n);
  }
  if (state_.size > 1 && before[0] != '\n') replacement.writer().end_line();
  replacement.writer().put(lines);
  return replacement.commit(signals, err, afterwards);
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
    bool exists = false;
    if (create_new_file(ticket_.place(), name, &temp_, &exists, err)) {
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
    if (!exists) {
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
