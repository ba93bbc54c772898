#include "run.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "command_line.h"
#include "decision.h"
#include "memory_reserve.h"
#include "platform.h"
#include "reasons.h"
#include "ticket.h"
#include "ticket_file.h"

namespace brimtal {
namespace {

// Reading that fails as soon as a stop signal is held back, so that an
// interrupted rewrite ends promptly and removes its temporary file.
class StoppableInput : public Input {
 public:
  StoppableInput(Input& in, const StopSignals& signals) : in_(in), signals_(signals) {}
  std::ptrdiff_t read(std::uint64_t offset, char* data, std::size_t size,
                      std::string* err) override {
    if (signals_.pending()) {
      *err = reason::k_interrupted;
      return -1;
    }
    return in_.read(offset, data, size, err);
  }

 private:
  Input& in_;
  const StopSignals& signals_;
};

// Puts the ticket's new contents in its place in one step: the ticket
// rewritten without its LDesc lines and with new ones made of theirs, or
// its bytes without their final Ctrl-Z and with its new LDesc lines, as the
// scan decided. No ticket without a long description is ever seen. Stop
// signals are held from the moment the temporary file exists.
bool replace_ticket(TicketFile& ticket, StopSignals& signals, const Need& need, std::string* err,
                    std::string* afterwards) {
  signals.hold_and_catch_faults();
  Replacement replacement(ticket);
  if (!replacement.open(signals, err)) return false;
  FileInput file_input(ticket.file(), ticket.size());
  StoppableInput input(file_input, signals);
  const bool written =
      need.change == Need::Change::rewrite
          ? write_rewritten(input, ticket.size(), need.first_ldesc, replacement.writer(), err)
          : write_replaced(input, ticket.size(), need.lines, replacement.writer(), err);
  return written && replacement.commit(signals, err, afterwards);
}

struct Outcome {
  int exit_code;
  std::string_view ending;  // what completes the status line
  // With k_exit_failed: why the ticket was not changed. With
  // k_exit_ldesc_written: what went wrong once the ticket was changed.
  std::string error;
  // Why the FILE_ID.DIZ of the archive the ticket announces was not used,
  // where it is there but unusable.
  std::string diz_not_used;
};

// A ticket left as it was, and why.
Outcome not_changed(std::string why) {
  return Outcome{k_exit_failed, k_not_changed, std::move(why), {}};
}

// With --diz: makes the lines the ticket needs of the FILE_ID.DIZ of the
// archive it announces, where there is one to use; else keeps those of its
// Desc lines, and says why where the archive was there but unusable.
bool take_diz(TicketFile& ticket, Need* need, Outcome* outcome, std::string* err) {
  FileInput input(ticket.file(), ticket.size());
  Announced announced;
  if (!announced_file(input, ticket.size(), &announced, err)) return false;
  std::vector<std::string> lines;
  std::string why;
  if (diz_of(ticket.place(), announced, &lines, &why)) {
    take_lines_of(lines, need);
  } else if (!why.empty()) {
    // A name too long for any file is shown as far as it was kept.
    const std::string shown = shown_name(announced.name) + (announced.name_whole ? "" : "...");
    outcome->diz_not_used = reason::diz_not_used(shown, why);
  }
  return true;
}

// Locks the ticket, scans it and gives it a long description where it
// needs one. Once the ticket is changed, nothing here allocates memory, so
// running out of it cannot hide a change.
Outcome edit_ticket(TicketFile& ticket, StopSignals& signals, std::chrono::milliseconds lock_wait,
                    bool diz) {
  std::string err;
  if (!ticket.lock(lock_wait, &err)) return not_changed(std::move(err));
  Need need;
  for (bool as_scanned = false; !as_scanned;) {
    if (ticket.size() > k_largest_ticket) {
      return not_changed(reason::too_large(k_largest_ticket));
    }
    // Where the ticket changed meanwhile, it is read again from its start.
    FileInput input(ticket.file(), ticket.size());
    if (!scan(input, ticket.size(), &need, &err)) {
      return not_changed(std::move(err));
    }
    if (need.change == Need::Change::none) return Outcome{k_exit_ldesc_exists, k_exists, {}, {}};
    if (!ticket.lock_to_change(&as_scanned, &err)) {
      return not_changed(std::move(err));
    }
  }
  const bool rewrite = need.change == Need::Change::rewrite;
  Outcome outcome{k_exit_failed, rewrite ? k_not_replaced : k_not_changed, {}, {}};
  if (diz && !rewrite && !take_diz(ticket, &need, &outcome, &err)) {
    outcome.error = std::move(err);
    return outcome;
  }
  if (need.change == Need::Change::append) {
    if (!ticket.append(need.lines, signals, &outcome.error)) return outcome;
    outcome.exit_code = k_exit_ldesc_written;
    outcome.ending = k_inserted;
    return outcome;
  }
  try {
    if (!replace_ticket(ticket, signals, need, &outcome.error, &err)) return outcome;
  } catch (const std::bad_alloc&) {
    outcome.error = reason::k_out_of_memory;
    return outcome;
  }
  outcome.exit_code = k_exit_ldesc_written;
  outcome.ending = rewrite ? k_replaced : k_inserted;
  outcome.error = std::move(err);  // what went wrong once the ticket was changed
  return outcome;
}

// The run, but for running out of memory: `changed` is set once the
// ticket holds its new bytes.
int run_ticket(int argc, const char* const* argv, std::chrono::milliseconds lock_wait,
               bool* changed) {
  std::string err;
  // Before anything is written: a usage text to a pipe nobody reads fails
  // like any other write, and no closed standard stream can become the
  // ticket.
  if (!prepare_process(&err)) {
    say(err);  // where standard error still works
    return k_exit_failed;
  }
  const Command command = read_command_line(argc, argv);
  if (command.kind != Command::Kind::ticket) return answer(command);
  const std::string shown = shown_name(command.path);
  const std::string waiting = reason::waiting(lock_wait);
  TicketFile ticket([&] { report_now(shown, waiting); });
  if (!ticket.open(command.path, lock_wait, &err)) {
    refuse(shown, err);
    return k_exit_failed;
  }

  // The status line is written in one piece once its ending is known, as
  // the original's buffered line was: nothing the run says meanwhile (that
  // it waits for another program) stands inside it, and a run stopped
  // before its end leaves none. Its room, and room for why it could not be
  // written, is taken before the ticket changes.
  std::string status = status_start(shown);
  status.reserve(status.size() + k_longest_ending + k_line_end.size());
  std::string out_err;
  out_err.reserve(reason::k_room);
  // Lives until the run returns, so that a stop signal held back during a
  // change takes effect only once the status line is complete.
  StopSignals signals;
  Outcome outcome{k_exit_failed, k_not_changed, {}, {}};
  try {
    outcome = edit_ticket(ticket, signals, lock_wait, command.diz);
  } catch (const std::bad_alloc&) {
    outcome = not_changed(std::string(reason::k_out_of_memory));
  }
  *changed = outcome.exit_code == k_exit_ldesc_written;
  // The exit code tells the ticket's state, whatever happens to the status
  // line.
  status += outcome.ending;
  status += k_line_end;
  bool written = write_stdout(status, &out_err);
  // A stop held back during the change takes its effect now, and ends the
  // run: what is left to say is said only where it can be at once. Without
  // one, the stop signals are let through first, so that a full standard
  // error can hold the run up no longer than a stop.
  const bool stopping = signals.pending();
  if (!stopping) signals.let_through();
  void (*tell)(std::string_view, std::string_view) = stopping ? report_now : report;
  if (!outcome.diz_not_used.empty()) tell(shown, outcome.diz_not_used);
  if (!outcome.error.empty()) tell(shown, outcome.error);
  if (!written) tell("standard output", out_err);
  if (!written && outcome.exit_code == k_exit_ldesc_exists) return k_exit_failed;
  return outcome.exit_code;
}

}  // namespace

int run(int argc, const char* const* argv, std::chrono::milliseconds lock_wait) {
  MemoryReserve reserve;
  if (!reserve.held()) {
    say(reason::k_out_of_memory);
    return k_exit_failed;
  }
  bool changed = false;
  try {
    return run_ticket(argc, argv, lock_wait, &changed);
  } catch (const std::bad_alloc&) {
    say(reason::k_out_of_memory);
    return changed ? k_exit_ldesc_written : k_exit_failed;
  }
}

#ifdef _WIN32
int run(int argc, const wchar_t* const* argv) {
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (!utf8_from_wide(argv[i], &arguments[static_cast<std::size_t>(i)])) {
      say(reason::k_name_not_utf16);
      return k_exit_failed;
    }
  }
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return run(argc, pointers.data());
}
#endif

}  // namespace brimtal
