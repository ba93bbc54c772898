#include "ldesc.h"

#include "platform.h"
#include "ticket.h"

namespace brimtal {
namespace {

// A slot is broken at a space from this offset on: a space as its 1st or
// 2nd byte never ends a slot.
constexpr std::size_t k_first_break = 2;

}  // namespace

Slots split_description(std::string_view description) {
  std::string_view text = description.empty() ? description : description.substr(1);
  Slots slots;
  for (;;) {
    std::string_view slot = text.substr(0, k_slot_width);
    if (text.size() < k_slot_width) {
      slots.texts[slots.count++] = slot;
      return slots;
    }
    std::size_t advance = k_slot_width;
    for (std::size_t at = k_slot_width - 1; at >= k_first_break; --at) {
      if (slot[at] == ' ') {
        advance = at;
        break;
      }
    }
    slots.texts[slots.count++] = slot.substr(0, advance);
    if (slots.count == k_slot_count) return slots;
    text.remove_prefix(advance);
  }
}

std::string ldesc_lines(std::string_view description) {
  Slots slots = split_description(description);
  std::string lines;
  for (std::size_t i = 0; i < slots.count; ++i) {
    lines += "LDesc ";
    lines += slots.texts[i];
    lines += k_line_end;
  }
  return lines;
}

bool append_to_ticket(const char* path, std::string_view lines, std::string* err) {
  File ticket;
  if (!open_ticket_for_writing(path, &ticket, err)) return false;
  std::uint64_t size = 0;
  if (!file_size(ticket, &size, err)) return false;

  // The last two bytes decide where the lines go and what precedes them.
  char tail[2] = {'\n', '\n'};
  std::size_t tail_size = size < 2 ? static_cast<std::size_t>(size) : 2;
  if (!read_at(ticket, size - tail_size, tail + 2 - tail_size, tail_size, err)) return false;
  bool ends_in_ctrl_z = size > 0 && tail[1] == '\x1a';
  std::uint64_t offset = ends_in_ctrl_z ? size - 1 : size;
  char last = ends_in_ctrl_z ? tail[0] : tail[1];
  if (offset == 0) last = '\n';  // an empty ticket has no line to end

  std::string bytes;
  if (last != '\n') bytes += k_line_end;
  bytes += lines;
  // Puts the old bytes back: the length, and a Ctrl-Z the write replaced.
  auto restore = [&](const File& file) {
    std::string undo_err;
    if (!truncate_to(file, size, &undo_err) ||
        (ends_in_ctrl_z && !write_all_at(file, offset, "\x1a", &undo_err))) {
      *err += "; the ticket could not be restored: " + undo_err;
    }
  };
  if (!write_all_at(ticket, offset, bytes, err)) {
    restore(ticket);
    return false;
  }
  if (!ticket.close(err)) {
    // A failed close may mean the lines never reached the file (on a
    // network file system, say): the ticket gets its old bytes back.
    std::string reopen_err;
    if (!open_ticket_for_writing(path, &ticket, &reopen_err)) {
      *err += "; the ticket could not be restored: " + reopen_err;
      return false;
    }
    restore(ticket);
    ticket.close(&reopen_err);
    return false;
  }
  return true;
}

}  // namespace brimtal
