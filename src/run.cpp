#include "run.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "ldesc.h"
#include "platform.h"
#include "reasons.h"
#include "ticket.h"
#include "ticket_file.h"
#include "version.h"

namespace brimtal {
namespace {

constexpr std::string_view k_title = BRIMTAL_TITLE;

// A block of memory taken before the run and given back the first time an
// allocation fails, with the std::bad_alloc that reports the failure, so
// that the exception can be made and the run still says "out of memory".
// The C++ runtime keeps an emergency pool for the exception, but takes it
// with an allocation of its own before main(): under a tight limit on
// memory that allocation fails without a word, and the first failed
// allocation after it ends the process in std::terminate. The handler has
// no argument, so the block is the one piece of program-wide state.
class MemoryReserve {
 public:
  MemoryReserve() {
    block_ = std::malloc(k_size);
    if (block_ != nullptr) previous_ = std::set_new_handler(release);
  }
  ~MemoryReserve() {
    if (block_ == nullptr) return;
    std::set_new_handler(previous_);
    std::free(block_);
    block_ = nullptr;
  }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  // False when not even the reserve could be had: the run cannot start.
  bool held() const { return block_ != nullptr; }

 private:
  // Room for the exception and for the reports that follow it; taken from
  // the heap, below the size the C library maps separately, so that it
  // serves small allocations once given back.
  static constexpr std::size_t k_size = std::size_t{64} * 1024;

  static void release() {
    std::free(block_);
    block_ = nullptr;
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
  }

  static inline void* block_ = nullptr;
  std::new_handler previous_ = nullptr;
};

// The longest rest of a first LDesc line, separator included, that the
// ticket keeps: as wide as a wrapped line with its separator counted in, so
// a space and 44 bytes of text.
constexpr std::size_t k_acceptable_ldesc = k_slot_width;

constexpr std::string_view k_release =
    "  Release " BRIMTAL_VERSION " of 2026-12-16, by the Brimtal developers";

// The usage text. Its first two lines, the title and the release, are what
// --version prints. The "%%" are literal: the line shows a command of a
// batch file.
constexpr std::string_view k_usage[] = {
    k_title,
    k_release,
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

constexpr std::size_t k_version_lines = 2;

// What --help prints: the usage, what the tool does, its options, its exit
// codes, and where its manual and examples are.
constexpr std::string_view k_help[] = {
    "Usage: brimtal TICKET",
    "Give a FidoNet file-echo ticket (.TIC) a long description. A ticket without",
    "LDesc lines gets its Desc text word-wrapped into LDesc lines of at most 45",
    "bytes; one whose first LDesc line is longer has its LDesc lines rewritten.",
    "Run it on each ticket before the ticket processor.",
    "",
    "  --help     print this help and exit",
    "  --version  print the title and release and exit",
    "",
    "Exit status:",
    "  0  the ticket already has a long description that fits; it is unchanged",
    "  1  usage error, or the ticket could not be read or changed: it is unchanged",
    "  2  LDesc lines were written",
    "",
#ifdef _WIN32
    "Full manual: brimtal.txt, beside brimtal.exe. A batch loop to copy:",
    "brimtal-inbound.cmd, beside it.",
#else
    "Full manual: man brimtal. A batch loop and a binkd hook to copy:",
    "/usr/share/doc/brimtal/examples/ (Debian package), examples/ (source).",
#endif
};

// The first `count` lines of a text, each ended.
template <std::size_t n>
std::string lines(const std::string_view (&text)[n], std::size_t count = n) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    joined += text[i];
    joined += k_line_end;
  }
  return joined;
}

int usage() {
  // Standard error is the last place a failure could be reported.
  std::string ignored;
  write_stderr(lines(k_usage), &ignored);
  return k_exit_failed;
}

// One line "brimtal: WHAT: REASON" on standard error, written without
// allocating memory, so that it can be said once the ticket is changed.
void report(std::string_view what, std::string_view reason) {
  std::string ignored;
  write_stderr({"brimtal: ", what, ": ", reason, k_line_end}, &ignored);
}

// One line "brimtal: MESSAGE" on standard error.
void say(std::string_view message) {
  std::string ignored;
  write_stderr({"brimtal: ", message, k_line_end}, &ignored);
}

// What --help and --version ask for, on standard output: exit 0, or 1 with
// the reason when it cannot be written.
int answer(const std::string& text) {
  std::string err;
  if (write_stdout(text, &err)) return k_exit_answered;
  report("standard output", err);
  return k_exit_failed;
}

// The ticket's name as the status line and the reasons show it: every byte
// as it is, but for the control bytes (0x00 to 0x1F and 0x7F) and the
// control characters U+0080 to U+009F in UTF-8 (0xC2 and a byte 0x80 to
// 0x9F), wherever they stand, which are shown as \xHH, so that a name that
// came from a remote system can neither break the line nor reach the
// terminal (U+009B is a CSI to a terminal that takes UTF-8). A lone byte
// 0x80 to 0x9F is a letter in the code pages FidoNet uses (CP437, CP866),
// and is shown as it is.
std::string shown_name(std::string_view name) {
  static const char k_hex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(name.size());
  auto escape = [&](unsigned char byte) {
    shown += "\\x";
    shown += k_hex[byte >> 4];
    shown += k_hex[byte & 0xf];
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && i + 1 < name.size() &&
               (static_cast<unsigned char>(name[i + 1]) & 0xe0) == 0x80) {
      escape(byte);
      escape(static_cast<unsigned char>(name[++i]));
    } else {
      shown += name[i];
    }
  }
  return shown;
}

// Reading that fails as soon as a stop signal is held back, so that an
// interrupted rewrite ends promptly and removes its temporary file.
class StoppableInput : public Input {
 public:
  StoppableInput(Input& in, const StopSignals& signals) : in_(in), signals_(signals) {}
  std::ptrdiff_t read(char* data, std::size_t size, std::string* err) override {
    if (signals_.pending()) {
      *err = reason::k_interrupted;
      return -1;
    }
    return in_.read(data, size, err);
  }

 private:
  Input& in_;
  const StopSignals& signals_;
};

// Writes the ticket as a rewrite leaves it, read from `input`: every line
// but its LDesc lines, then the LDesc lines wrapped from its description,
// the last Desc line's or, in a ticket without one, that of `description`
// as given (the over-long LDesc line).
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

// Writes the ticket again without any of its LDesc lines, followed by the
// LDesc lines wrapped from its description, and puts the result in the
// ticket's place in one step: no ticket without a long description is ever
// seen. Stop signals are held from the moment the temporary file exists.
bool rewrite_ticket(TicketFile& ticket, StopSignals& signals, const Record& description,
                    std::string* err, std::string* afterwards) {
  signals.hold_and_catch_faults();
  Replacement replacement(ticket);
  if (!replacement.open(signals, err) || !rewind(ticket.file(), err)) return false;
  FileInput file_input(ticket.file());
  StoppableInput input(file_input, signals);
  if (!write_rewritten(input, ticket.size(), description, replacement.writer(), err)) return false;
  return replacement.commit(signals, err, afterwards);
}

// The endings of the status line.
constexpr std::string_view k_exists = "LDesc already exists";
constexpr std::string_view k_inserted = "Inserting LDesc";
constexpr std::string_view k_replaced = "Removing LDesc / Inserting LDesc";
constexpr std::string_view k_not_changed = "ticket not changed";
constexpr std::string_view k_not_replaced = "Removing LDesc / ticket not changed";

struct Outcome {
  int exit_code;
  std::string_view ending;  // what completes the status line
  // With k_exit_failed: why the ticket was not changed. With
  // k_exit_ldesc_written: what went wrong once the ticket was changed.
  std::string error;
};

// What a scan found the ticket needs.
struct Need {
  enum class Change { none, append, rewrite } change = Change::none;
  // What to wrap: the last Desc line for an append; for a rewrite, the
  // first LDesc line, which is wrapped where the ticket has no Desc line.
  Record description;
};

// Reads the ticket from where its file stands, and says whether it needs a
// change, and which. The first LDesc line decides; but one a wrap could
// have written (a separator and a line's width: one byte too long to be
// kept, as a first line cut hard is) makes the scan read on: where the
// ticket's LDesc lines are exactly those a rewrite would write, wherever
// they stand, the ticket is final and is left as it is, whatever its other
// lines hold. A rewrite wraps the last Desc line, so they are compared with
// its wrap; in a ticket without one, with the wrap of their own text, so
// that no run takes the lines it wrote for another tool's.
bool scan(const TicketFile& ticket, Need* need, std::string* err) {
  FileInput input(ticket.file());
  RecordReader reader(input, io_buffer_size(ticket.size()));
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

// Locks the ticket, scans it for its first LDesc line and gives it a long
// description where it needs one. Once the ticket is changed, nothing here
// allocates memory, so running out of it cannot hide a change.
Outcome edit_ticket(TicketFile& ticket, StopSignals& signals, std::chrono::milliseconds lock_wait) {
  std::string err;
  if (!ticket.lock(lock_wait, &err)) return Outcome{k_exit_failed, k_not_changed, err};
  Need need;
  for (bool first = true, as_scanned = false; !as_scanned; first = false) {
    // Where the ticket changed meanwhile, it is read again from its start.
    need = Need();
    if ((!first && !rewind(ticket.file(), &err)) || !scan(ticket, &need, &err)) {
      return Outcome{k_exit_failed, k_not_changed, std::move(err)};
    }
    if (need.change == Need::Change::none) return Outcome{k_exit_ldesc_exists, k_exists, {}};
    if (!ticket.lock_to_change(&as_scanned, &err)) {
      return Outcome{k_exit_failed, k_not_changed, std::move(err)};
    }
  }
  std::string afterwards;
  if (need.change == Need::Change::rewrite) {
    try {
      if (!rewrite_ticket(ticket, signals, need.description, &err, &afterwards)) {
        return Outcome{k_exit_failed, k_not_replaced, std::move(err)};
      }
    } catch (const std::bad_alloc&) {
      return Outcome{k_exit_failed, k_not_replaced, std::string(reason::k_out_of_memory)};
    }
    return Outcome{k_exit_ldesc_written, k_replaced, std::move(afterwards)};
  }
  if (!ticket.append(ldesc_lines(need.description.rest), signals, &err, &afterwards)) {
    return Outcome{k_exit_failed, k_not_changed, std::move(err)};
  }
  return Outcome{k_exit_ldesc_written, k_inserted, std::move(afterwards)};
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
  // A ticket named like an option is reached as ./--help.
  if (argc == 2 && argv[1] == std::string_view("--help")) {
    return answer(lines(k_help));
  }
  if (argc == 2 && argv[1] == std::string_view("--version")) {
    return answer(lines(k_usage, k_version_lines));
  }
  if (argc != 2) {
    usage();
    say(reason::wrong_count(argc > 1 ? argc - 1 : 0));
    return k_exit_failed;
  }
  const char* path = argv[1];
  const std::string shown = shown_name(path);
  TicketFile ticket;
  if (!ticket.open(path, lock_wait, &err)) {
    // The usage text as ever, then which ticket it was and why, for the
    // batch log.
    usage();
    report(shown, err);
    return k_exit_failed;
  }

  // The status line begins before the ticket is touched: when not even that
  // can be written, nothing is changed.
  std::string status = "[";
  status += k_title;
  status += "] ";
  status += shown;
  status += ": ";
  if (!write_stdout(status, &err)) {
    report("standard output", err);
    return k_exit_failed;
  }
  // Room for the rest of the status line and for why it could not be
  // written, taken before the ticket changes.
  status.reserve(k_not_replaced.size() + k_line_end.size());
  std::string out_err;
  out_err.reserve(reason::k_room);
  // Lives until the run returns, so that a stop signal held back during a
  // change takes effect only once the status line is complete.
  StopSignals signals;
  Outcome outcome{k_exit_failed, k_not_changed, {}};
  try {
    outcome = edit_ticket(ticket, signals, lock_wait);
  } catch (const std::bad_alloc&) {
    outcome = Outcome{k_exit_failed, k_not_changed, std::string(reason::k_out_of_memory)};
  }
  *changed = outcome.exit_code == k_exit_ldesc_written;
  // The exit code tells the ticket's state, whatever happens to the rest of
  // the status line.
  status.assign(outcome.ending);
  status += k_line_end;
  bool written = write_stdout(status, &out_err);
  if (!outcome.error.empty()) report(shown, outcome.error);
  if (!written) report("standard output", out_err);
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

}  // namespace brimtal
