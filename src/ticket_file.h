// The ticket on disk. A run opens it once, for reading, locks it, and
// remembers which file it is and how it looked. Only once a change is
// decided does it get write access to that same file; it changes the ticket
// only through those handles and its directory, and only while the ticket's
// name still leads to that file, unchanged: a name switched during the run
// (the ticket moved away, another file or a link put in its place) gets
// nothing written to it, and bytes another program wrote meanwhile are
// never overwritten or lost.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform.h"
#include "ticket.h"

namespace brimtal {

class TicketFile {
 public:
  // Opens the ticket for reading. Fails when it cannot be opened for
  // reading or is not a regular file. `path` must outlive this object.
  bool open(const char* path, std::string* err);

  // Takes the exclusive lock that keeps a second run on the same ticket
  // waiting until this one has ended, waiting at most `wait`. When the name
  // leads to another file once the lock is held (the run that held it
  // replaced the ticket), that file is opened and locked instead. Remembers
  // how the ticket looks once locked.
  bool lock(std::chrono::milliseconds wait, std::string* err);

  const char* path() const { return path_; }
  const Place& place() const { return place_; }
  const File& file() const { return file_; }
  File& file() { return file_; }

  // Gets write access to the ticket, failing, with the reason, when the
  // caller may not write it or its name no longer leads to the file read.
  bool open_for_writing(std::string* err);

  // Fails, saying why, unless the ticket's name still leads to the file
  // that was read and that file is as it was when it was locked. The last
  // check before any change.
  bool check_unchanged(std::string* err) const;

  // Appends `lines` at the end of the ticket, in one write, made durable
  // before it returns. A Ctrl-Z that ends the ticket is overwritten, and
  // CR LF goes first when the ticket's last line has no line end, so the
  // new lines never join an existing one. Stop signals are held from before
  // the write; one that is pending already leaves the ticket as it was. If
  // the append fails, the ticket is cut back to exactly its old bytes.
  bool append(std::string_view lines, StopSignals& signals, std::string* err);

  // Closes the handle that write access opened, reporting a failed close.
  bool close_for_writing(std::string* err) { return writable_.close(err); }

 private:
  const char* path_ = nullptr;
  Place place_;
  File file_;      // open for reading, locked
  File writable_;  // the same file, open for writing once a change is decided
  FileState state_;
};

// A ticket's new contents, written to a temporary file in the ticket's own
// directory and renamed over the ticket in one step, so the ticket holds
// either its old bytes or its complete new bytes at every instant, whatever
// stops the process.
class Replacement {
 public:
  explicit Replacement(TicketFile& ticket, RandomSource random = system_random)
      : ticket_(ticket), random_(random) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // Removes the temporary file unless commit() put it in the ticket's place.
  ~Replacement();

  // Creates the temporary file beside the file that the ticket's name
  // finally leads to, so that a symbolic link stays and its target is
  // replaced.
  bool open(std::string* err);

  // Where the new contents go.
  LineWriter& writer() { return writer_; }

  // Writes out and syncs the new contents, gives them the ticket's owner,
  // mode and attributes, and renames them over the ticket, unless a stop
  // signal is pending or the ticket was switched or changed meanwhile.
  // Returns false, with `err`, when the ticket was not replaced. Once it
  // was, the rename is made durable; when that fails, `unsynced` says why
  // and the ticket holds its new bytes all the same.
  bool commit(const StopSignals& signals, std::string* err, std::string* unsynced);

 private:
  TicketFile& ticket_;
  RandomSource random_;
  std::string temp_name_;
  File temp_;
  FileOutput output_{temp_};
  LineWriter writer_{output_};
};

}  // namespace brimtal
