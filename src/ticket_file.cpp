#include "ticket_file.h"

namespace brimtal {
namespace {

constexpr std::string_view k_switched = "the ticket was moved or replaced during the run";

// How often a run that waited for the lock follows a ticket that the other
// run replaced; a name replaced that often is not worth waiting for.
constexpr int k_lock_attempts = 10;

}  // namespace

bool TicketFile::open(const char* path, std::string* err) {
  path_ = path;
  return open_ticket(path, &file_, &id_, &writable_, &not_writable_, err);
}

bool TicketFile::lock(std::string* err) {
  for (int attempt = 0; attempt < k_lock_attempts; ++attempt) {
    if (!lock_exclusive(file_, err)) return false;
    FileId named;
    std::string ignored;
    if (path_id(path_, &named, &ignored) && named == id_) return true;
    // The file that was locked is no longer the ticket: start again on the
    // one the name leads to now.
    if (!open(path_, err)) {
      *err = k_switched;
      return false;
    }
  }
  *err = k_switched;
  return false;
}

bool TicketFile::check_changeable(std::string* err) const {
  if (!writable_) {
    *err = not_writable_;
    return false;
  }
  FileId named;
  std::string ignored;
  if (!path_id(path_, &named, &ignored) || named != id_) {
    *err = k_switched;
    return false;
  }
  return true;
}

bool TicketFile::append(std::string_view lines, std::string* err) {
  if (!check_changeable(err)) return false;
  std::uint64_t size = 0;
  if (!file_size(file_, &size, err)) return false;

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
  // A failed close may mean the lines never reached the file (on a network
  // file system, say): then too the ticket gets its old bytes back.
  if (write_all_at(file_, offset, bytes, err) && close_duplicate(file_, err)) return true;
  std::string undo_err;
  if (!truncate_to(file_, size, &undo_err) ||
      (ends_in_ctrl_z && !write_all_at(file_, offset, "\x1a", &undo_err))) {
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
  remove_temp_file(place_, temp_name_, &ignored);
}

bool Replacement::open(std::string* err) {
  if (!ticket_.check_changeable(err)) return false;
  if (!find_place(ticket_.path(), &place_, err)) return false;
  FileId placed;
  if (!name_id(place_, place_.name, &placed, err) || placed != ticket_.id()) {
    *err = k_switched;
    return false;
  }
  if (!create_temp_file(place_, &temp_, &temp_name_, err)) {
    *err = "cannot create a temporary file in the ticket's directory: " + *err;
    return false;
  }
  return true;
}

bool Replacement::commit(const StopSignals& signals, std::string* err) {
  if (!writer_.flush(err) || !copy_metadata(ticket_.file(), temp_, err) || !sync(temp_, err) ||
      !temp_.close(err) || !ticket_.check_changeable(err)) {
    return false;
  }
  FileId placed;
  if (!name_id(place_, place_.name, &placed, err) || placed != ticket_.id()) {
    *err = k_switched;
    return false;
  }
  // The last moment a stop can still leave the ticket as it was.
  if (signals.pending()) {
    *err = "interrupted";
    return false;
  }
  if (!rename_over_ticket(place_, temp_name_, ticket_.file(), err)) return false;
  temp_name_.clear();
  return true;
}

}  // namespace brimtal
