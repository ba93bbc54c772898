// The ticket on disk. A run opens it once, locks it, remembers which file it
// is, and changes it only through that handle and its directory, and only
// while the ticket's name still leads to that file: a name switched during
// the run (the ticket moved away, another file or a link put in its place)
// gets nothing written to it.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"
#include "ticket.h"

namespace brimtal {

class TicketFile {
 public:
  // Opens the ticket for reading and writing where the caller may write it,
  // else for reading only. Fails when it cannot be opened for reading or is
  // not a regular file. `path` must outlive this object.
  bool open(const char* path, std::string* err);

  // Takes the exclusive lock that keeps a second run on the same ticket
  // waiting until this one has ended. When the name leads to another file
  // once the lock is held (the run that held it replaced the ticket), that
  // file is opened and locked instead.
  bool lock(std::string* err);

  const char* path() const { return path_; }
  const File& file() const { return file_; }
  File& file() { return file_; }
  const FileId& id() const { return id_; }

  // Fails, saying why, when the ticket may not be changed: it was opened
  // for reading only, or its name no longer leads to the file that was read.
  bool check_changeable(std::string* err) const;

  // Appends `lines` at the end of the ticket, in one write. A Ctrl-Z that
  // ends the ticket is overwritten, and CR LF goes first when the ticket's
  // last line has no line end, so the new lines never join an existing one.
  // If the append fails, the ticket is cut back to exactly its old bytes.
  bool append(std::string_view lines, std::string* err);

 private:
  const char* path_ = nullptr;
  File file_;
  FileId id_;
  bool writable_ = false;
  std::string not_writable_;  // why the ticket is open for reading only
};

// A ticket's new contents, written to a temporary file in the ticket's own
// directory and renamed over the ticket in one step, so the ticket holds
// either its old bytes or its complete new bytes at every instant, whatever
// stops the process.
class Replacement {
 public:
  explicit Replacement(TicketFile& ticket) : ticket_(ticket) {}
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
  // signal is pending or the ticket's name has been switched meanwhile.
  bool commit(const StopSignals& signals, std::string* err);

 private:
  TicketFile& ticket_;
  Place place_;
  std::string temp_name_;
  File temp_;
  FileOutput output_{temp_};
  LineWriter writer_{output_};
};

}  // namespace brimtal
