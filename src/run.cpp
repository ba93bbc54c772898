#include "run.h"

#include <string>
#include <string_view>

#include "ldesc.h"
#include "platform.h"
#include "replace.h"
#include "ticket.h"
#include "version.h"

namespace brimtal {
namespace {

constexpr std::string_view k_title = BRIMTAL_TITLE;

// The longest rest of a first LDesc line, separator included, that the
// ticket keeps: a space and 44 bytes of text.
constexpr std::size_t k_acceptable_ldesc = 45;

// The "%%" are literal: the line shows a command of a batch file.
constexpr std::string_view k_usage[] = {
    k_title,
    "  Released 2026-12-16 by the Brimtal developers",
    "  Copies Desc to LDesc in TIC file, if LDesc does not exist.",
    "  Splits lines, even if LDesc is longer than 45 characters.",
    "  Yes, word wrapping should work...",
    "",
    "  Syntax: Brimtal <TIC file>",
    "",
    "  Simply run me before your Ticker, your batch file may look like this:",
    "",
    "  @for %%f in (*.TIC) do Brimtal %%f",
    "  @MyTicker -tickit",
};

int usage() {
  std::string text;
  for (std::string_view line : k_usage) {
    text += line;
    text += k_line_end;
  }
  // Standard error is the last place a failure could be reported.
  std::string ignored;
  write_stderr(text, &ignored);
  return k_exit_failed;
}

void report(std::string_view what, std::string_view reason) {
  std::string line = "brimtal: ";
  line += what;
  line += ": ";
  line += reason;
  line += k_line_end;
  std::string ignored;
  write_stderr(line, &ignored);
}

// Reading that fails as soon as a stop signal is held back, so that an
// interrupted rewrite ends promptly and removes its temporary file.
class StoppableInput : public Input {
 public:
  StoppableInput(Input& in, const StopSignalHold& hold) : in_(in), hold_(hold) {}
  std::ptrdiff_t read(char* data, std::size_t size, std::string* err) override {
    if (hold_.pending()) {
      *err = "interrupted";
      return -1;
    }
    return in_.read(data, size, err);
  }

 private:
  Input& in_;
  const StopSignalHold& hold_;
};

// Writes the ticket again without any of its LDesc lines, followed by the
// LDesc lines wrapped from its description, and puts the result in the
// ticket's place in one step: no ticket without a long description is ever
// seen. The description is the last Desc line's text or, in a ticket without
// one, `description` as given (the text of the over-long LDesc line).
bool rewrite_ticket(const char* path, File& ticket, std::string description, std::string* err) {
  StopSignalHold hold;
  Replacement replacement;
  if (!replacement.open(path, err) || !rewind(ticket, err)) return false;
  FileInput file_input(ticket);
  StoppableInput input(file_input, hold);
  RecordReader reader(input);
  Record record;
  while (reader.next(&record, &replacement.writer())) {
    if (record.keyword == Keyword::desc) description = record.rest;
  }
  if (reader.failed()) {
    *err = reader.error();
    return false;
  }
  replacement.writer().put(ldesc_lines(description));
  return replacement.commit(ticket, err);
}

struct Outcome {
  int exit_code;
  std::string error;  // with k_exit_failed: why the ticket was not changed
};

// Scans the ticket for its first LDesc line and gives it a long description
// where it needs one. Completes the status line.
Outcome edit_ticket(const char* path, File& ticket, std::string* status) {
  std::string err;
  auto not_changed = [&](std::string reason) {
    *status += "ticket not changed";
    return Outcome{k_exit_failed, std::move(reason)};
  };

  FileInput input(ticket);
  RecordReader reader(input);
  Record record;
  std::string description;  // the last Desc line's text; the last one wins
  while (reader.next(&record, nullptr)) {
    if (record.keyword == Keyword::desc) {
      description = record.rest;
    } else if (record.keyword == Keyword::ldesc) {
      // Only the first LDesc line decides.
      if (record.rest.size() <= k_acceptable_ldesc) {
        *status += "LDesc already exists";
        return Outcome{k_exit_ldesc_exists, {}};
      }
      *status += "Removing LDesc / ";
      if (!rewrite_ticket(path, ticket, record.rest, &err)) return not_changed(err);
      *status += "Inserting LDesc";
      return Outcome{k_exit_ldesc_written, {}};
    }
  }
  if (reader.failed()) return not_changed(reader.error());
  if (!append_to_ticket(path, ldesc_lines(description), &err)) return not_changed(err);
  *status += "Inserting LDesc";
  return Outcome{k_exit_ldesc_written, {}};
}

}  // namespace

int run(int argc, const char* const* argv) {
  if (argc != 2) return usage();
  const char* path = argv[1];
  File ticket;
  std::string err;
  if (!open_ticket_for_reading(path, &ticket, &err)) return usage();

  std::string status = "[";
  status += k_title;
  status += "] ";
  status += path;
  status += ": ";
  Outcome outcome = edit_ticket(path, ticket, &status);
  status += k_line_end;
  if (!write_stdout(status, &err)) {
    report("standard output", err);
    return k_exit_failed;
  }
  if (outcome.exit_code == k_exit_failed) report(path, outcome.error);
  return outcome.exit_code;
}

}  // namespace brimtal
