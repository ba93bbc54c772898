// Safe replacement of a ticket: the new contents are written to a temporary
// file in the ticket's own directory and renamed over the ticket in one step,
// so the ticket holds either its old bytes or its complete new bytes at every
// instant, whatever stops the process.
#pragma once

#include <string>

#include "platform.h"
#include "ticket.h"

namespace brimtal {

class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // Removes the temporary file unless commit() put it in the ticket's place.
  ~Replacement();

  // Creates the temporary file beside the file that `ticket_path` finally
  // names, so that a symbolic link stays and its target is replaced.
  bool open(const char* ticket_path, std::string* err);

  // Where the new contents go.
  LineWriter& writer() { return writer_; }

  // Writes out and syncs the new contents, gives them the owner and mode of
  // `ticket` (the ticket, open for reading), closes the ticket and renames
  // the new contents over it.
  bool commit(File& ticket, std::string* err);

 private:
  std::string target_;
  std::string temp_path_;
  File temp_;
  FileOutput output_{temp_};
  LineWriter writer_{output_};
};

}  // namespace brimtal
