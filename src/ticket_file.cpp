#include "ticket_file.h"

#include <algorithm>
#include <thread>

namespace brimtal {
namespace {

constexpr std::string_view k_switched = "the ticket was moved or replaced during the run";
constexpr std::string_view k_changed = "the ticket changed during the run";
constexpr std::string_view k_locked = "the ticket is locked by another program";
constexpr std::string_view k_interrupted = "interrupted";

// How often a run that waited for the lock follows a ticket that the other
// run replaced; a name replaced that often is not worth waiting for.
constexpr int k_lock_attempts = 10;

// How long a run waiting for the lock sleeps between two tries: short at
// first, since another run holds it for milliseconds, then longer.
constexpr std::chrono::milliseconds k_first_lock_pause{1};
constexpr std::chrono::milliseconds k_longest_lock_pause{50};

}  // namespace

bool TicketFile::open(const char* path, std::string* err) {
  path_ = path;
  return open_ticket(path, &place_, &file_, &state_, err);
}

bool TicketFile::lock(std::chrono::milliseconds wait, std::string* err) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = k_first_lock_pause;
  for (int attempt = 0; attempt < k_lock_attempts;) {
    bool locked = false;
    if (!try_lock_exclusive(file_, &locked, err)) return false;
    if (!locked) {
      if (std::chrono::steady_clock::now() >= deadline) {
        *err = k_locked;
        return false;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, k_longest_lock_pause);
      continue;
    }
    // Once locked, the ticket is as this run will see it: the state its
    // name shows is the locked file's own when the name still leads there.
    FileState named;
    std::string ignored;
    if (name_state(place_, &named, &ignored) && named.id == state_.id) {
      state_ = named;
      return true;
    }
    // The file that was locked is no longer the ticket: start again on the
    // one the name leads to now.
    if (!open(path_, err)) {
      *err = k_switched;
      return false;
    }
    ++attempt;
  }
  *err = k_switched;
  return false;
}

bool TicketFile::open_for_writing(std::string* err) {
  if (writable_.is_open()) return true;
  // The name must hold the ticket before anything is opened for writing,
  // and what was opened must be the ticket.
  File opened;
  FileState state;
  if (!check_unchanged(err) || !brimtal::open_for_writing(place_, &opened, err) ||
      !file_state(opened, &state, err)) {
    return false;
  }
  if (state.id != state_.id) {
    *err = k_switched;
    return false;
  }
  writable_ = std::move(opened);
  return true;
}

bool TicketFile::check_unchanged(std::string* err) const {
  FileState named;
  std::string ignored;
  if (!name_state(place_, &named, &ignored) || named.id != state_.id) {
    *err = k_switched;
    return false;
  }
  if (named != state_) {
    *err = k_changed;
    return false;
  }
  return true;
}

bool TicketFile::append(std::string_view lines, StopSignals& signals, std::string* err) {
  if (!open_for_writing(err)) return false;
  const std::uint64_t size = state_.size;

  // The last two bytes decide where the lines go and what precedes them.
  char tail[2] = {'\n', '\n'};
  std::size_t tail_size = size < 2 ? static_cast<std::size_t>(size) : 2;
  if (!read_at(file_, size - tail_size, tail + 2 - tail_size, tail_size, err)) return false;
  bool ends_in_ctrl_z = size > 0 && tail[1] == '\x1a';
  std::uint64_t offset = ends_in_ctrl_z ? size - 1 : size;
  char last = ends_in_ctrl_z ? tail[0] : tail[1];
  if (offset == 0) last = '\n';  // an empty ticket has no line to end

  std::string bytes;
  if (last != '\n') bytes += k_line_end;
  bytes += lines;

  // From here a stop waits until the lines are written and reported.
  signals.hold();
  if (signals.pending()) {
    *err = k_interrupted;
    return false;
  }
  if (!check_unchanged(err)) return false;
  // Durable before the run says so. A failed close may mean the lines never
  // reached the file (on a network file system, say): then too the ticket
  // gets its old bytes back.
  if (write_all_at(writable_, offset, bytes, err) && sync_data(writable_, err) &&
      close_duplicate(writable_, err)) {
    return true;
  }
  std::string undo_err;
  if (!truncate_to(writable_, size, &undo_err) ||
      (ends_in_ctrl_z && !write_all_at(writable_, offset, "\x1a", &undo_err))) {
    *err += "; the ticket could not be restored: " + undo_err;
  }
  return false;
}

Replacement::~Replacement() {
  if (temp_name_.empty()) return;
  // Nothing can be reported from here: the run is already failing with the
  // reason that brought it here, and a leftover file is only wasted space.
  std::string ignored;
  temp_.close(&ignored);
  remove_temp_file(ticket_.place(), temp_name_, &ignored);
}

bool Replacement::open(std::string* err) {
  if (!ticket_.open_for_writing(err)) return false;
  if (!create_temp_file(ticket_.place(), &temp_, &temp_name_, err, random_)) {
    *err = "cannot create a temporary file in the ticket's directory: " + *err;
    return false;
  }
  return true;
}

bool Replacement::commit(const StopSignals& signals, std::string* err, std::string* unsynced) {
  // The handle that proved write access goes first: Windows renames nothing
  // over a file that is open.
  if (!writer_.flush(err) || !copy_metadata(ticket_.file(), temp_, err) || !sync(temp_, err) ||
      !temp_.close(err) || !ticket_.close_for_writing(err)) {
    return false;
  }
  // The last moment a stop can still leave the ticket as it was.
  if (signals.pending()) {
    *err = k_interrupted;
    return false;
  }
  // Nothing but the rename comes after this check.
  if (!ticket_.check_unchanged(err)) return false;
  if (!rename_over_ticket(ticket_.place(), temp_name_, ticket_.file(), err)) return false;
  temp_name_.clear();
  if (!sync_directory(ticket_.place(), unsynced)) {
    *unsynced = "the ticket was replaced, but its directory could not be synced: " + *unsynced;
  }
  return true;
}

}  // namespace brimtal
