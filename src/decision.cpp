#include "decision.h"

#include "ldesc.h"

namespace brimtal {

// A rewrite wraps the last Desc line, so the LDesc lines are compared with
// its wrap; in a ticket without one, with the wrap of their own text, so
// that no run takes the lines it wrote for another tool's.
bool scan(Input& input, std::uint64_t ticket_size, Need* need, std::string* err) {
  RecordReader reader(input, io_buffer_size(ticket_size));
  Record record;
  Record desc;
  bool has_desc = false;
  WrittenLines ldesc;
  need->change = Need::Change::append;  // unless an LDesc line is found
  bool compare = true;
  while (reader.next_known(&record, nullptr)) {
    if (record.keyword == Keyword::desc) {
      desc = record;  // the last one wins
      has_desc = true;
      continue;
    }
    if (need->change == Need::Change::append) {
      if (record.rest.size() <= k_acceptable_ldesc) {
        need->change = Need::Change::none;
        return true;
      }
      need->change = Need::Change::rewrite;
      need->description = record;
    }
    if (!ldesc.add(record.rest)) {
      compare = false;  // no wrap wrote these lines: the rewrite stands
      break;
    }
  }
  if (reader.failed()) {
    *err = reader.error();
    return false;
  }
  if (need->change == Need::Change::append) {
    need->description = desc;
  } else if (compare && (has_desc ? ldesc.wrap_of(desc.rest) : ldesc.wrap_of_their_text())) {
    need->change = Need::Change::none;
  }
  return true;
}

bool write_rewritten(Input& input, std::uint64_t ticket_size, Record description, LineWriter& out,
                     std::string* err) {
  RecordReader reader(input, io_buffer_size(ticket_size));
  Record record;
  while (reader.next_known(&record, &out)) {
    if (record.keyword == Keyword::desc) description = record;
  }
  if (reader.failed()) {
    *err = reader.error();
    return false;
  }
  out.put(ldesc_lines(description.rest));
  return true;
}

}  // namespace brimtal
