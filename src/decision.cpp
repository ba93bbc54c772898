#include "decision.h"

#include <algorithm>

#include "ldesc.h"
#include "reasons.h"

namespace brimtal {
namespace {

// An LDesc line that a rewrite writes as it stands: the keyword in the
// tool's letters, one space, and at most a line's width of text.
bool as_rewritten(const Record& record) {
  return record.as_written && record.rest.size() >= 1 && record.rest.size() <= 1 + k_slot_width &&
         record.rest.kept()[0] == ' ';
}

}  // namespace

bool scan(Input& input, std::uint64_t ticket_size, Need* need, std::string* err) {
  *need = Need();
  RecordReader reader(input, io_buffer_size(ticket_size));
  Record record;
  TextOutput lines;
  LineWriter out(lines, IoBuffer::k_page);
  std::size_t written = 0;
  bool has_desc = false;
  while (reader.next_known(&record, nullptr)) {
    if (record.keyword == Keyword::desc) {
      if (need->change == Need::Change::none && written < k_slot_count) {
        Wrap wrap(WrapRule::desc, record.rest.utf8(), out, k_slot_count - written);
        wrap.append(record.rest.kept());
        wrap.finish();
        written += wrap.lines();
      }
      has_desc = true;
      continue;
    }
    if (need->change == Need::Change::none) {
      if (record.rest.size() <= k_acceptable_ldesc) return true;
      need->change = Need::Change::rewrite;
      need->first_ldesc = reader.record_offset();
    }
    // A line a rewrite would change: the rewrite stands.
    if (!as_rewritten(record)) return true;
  }
  if (reader.failed()) {
    *err = reader.error();
    return false;
  }
  if (need->change == Need::Change::rewrite) {
    // Its LDesc lines are all a rewrite would write again: final.
    need->change = Need::Change::none;
    return true;
  }
  if (!has_desc) Wrap(WrapRule::desc, true, out).finish();
  out.flush(err);  // into memory: never fails
  need->change = reader.ended_in_ctrl_z() ? Need::Change::replace : Need::Change::append;
  // The lines never join a last line that has no line end.
  if (!reader.ended_in_line_end()) need->lines = k_line_end;
  need->lines += lines.text;
  return true;
}

bool write_rewritten(Input& input, std::uint64_t ticket_size, std::uint64_t first_ldesc,
                     LineWriter& out, std::string* err) {
  const std::size_t buffer_size = io_buffer_size(ticket_size);
  RecordReader reader(input, buffer_size);
  Record record;
  std::uint64_t ldesc_lines = 0;
  while (reader.next_known(&record, &out)) {
    if (record.keyword == Keyword::ldesc) ++ldesc_lines;
  }
  if (reader.failed()) {
    *err = reader.error();
    return false;
  }
  RecordReader ldesc(input, buffer_size, first_ldesc);
  // A line too long to be kept is read once more, into the wrap, once it is
  // known whether its whole text is UTF-8: by the first reader, done.
  RecordReader& again = reader;
  Record line;
  for (std::uint64_t left = ldesc_lines; left > 0;) {
    if (!ldesc.next_known(&record, nullptr)) {
      *err = ldesc.failed() ? ldesc.error() : std::string(reason::k_changed);
      return false;
    }
    if (record.keyword != Keyword::ldesc) continue;
    --left;
    Wrap wrap(WrapRule::ldesc, record.rest.utf8(), out);
    if (record.rest.whole()) {
      wrap.append(record.rest.kept());
    } else {
      again.restart(ldesc.record_offset());
      if (!again.next(&line, nullptr, &wrap)) {
        *err = again.failed() ? again.error() : std::string(reason::k_changed);
        return false;
      }
    }
    wrap.finish();
  }
  return true;
}

namespace {

std::string_view without_leading_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// A line's text with the whitespace around it taken off.
std::string_view trimmed(std::string_view text) {
  text = without_leading_spaces(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// One to eight hexadecimal digits.
bool hex_value(std::string_view digits, std::uint32_t* value) {
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t read = 0;
  for (char c : digits) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    read = read << 4 | static_cast<std::uint32_t>(digit);
  }
  *value = read;
  return true;
}

}  // namespace

bool announced_file(Input& input, std::uint64_t ticket_size, Announced* announced,
                    std::string* err) {
  *announced = Announced();
  RecordReader reader(input, io_buffer_size(ticket_size));
  Record record;
  bool has_file = false;
  while ((!has_file || !announced->has_crc) && reader.next(&record, nullptr)) {
    if (record.keyword == Keyword::file && !has_file) {
      has_file = true;
      const std::string_view text = without_leading_spaces(record.rest.kept());
      const auto end = std::find_if(text.begin(), text.end(), is_space);
      announced->name_whole = end != text.end() || record.rest.whole();
      announced->name = std::string(text.begin(), end);
    } else if (record.keyword == Keyword::crc && !announced->has_crc) {
      announced->has_crc = true;
      announced->crc_read = hex_value(trimmed(record.rest.kept()), &announced->crc);
    }
  }
  if (reader.failed()) {
    *err = reader.error();
    return false;
  }
  return true;
}

void take_lines_of(const std::vector<std::string>& texts, Need* need) {
  // The line end the ticket's last line lacks stays first: no LDesc line
  // begins with one.
  const bool line_end_first = need->lines.compare(0, k_line_end.size(), k_line_end) == 0;
  need->lines.resize(line_end_first ? k_line_end.size() : 0);
  need->lines += ldesc_lines_of(texts);
}

bool write_replaced(Input& input, std::uint64_t ticket_size, std::string_view lines,
                    LineWriter& out, std::string* err) {
  IoBuffer buffer(io_buffer_size(ticket_size));
  const std::uint64_t kept = ticket_size > 0 ? ticket_size - 1 : 0;
  for (std::uint64_t at = 0; at < kept;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kept - at, buffer.size()));
    std::ptrdiff_t n = input.read(at, buffer.get(), chunk, err);
    if (n < 0) return false;
    if (n == 0) {
      *err = reason::k_changed;
      return false;
    }
    out.put({buffer.get(), static_cast<std::size_t>(n)});
    at += static_cast<std::uint64_t>(n);
  }
  out.put(lines);
  return true;
}

}  // namespace brimtal
