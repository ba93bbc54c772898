#include "replace.h"

namespace brimtal {

Replacement::~Replacement() {
  if (temp_path_.empty()) return;
  // Nothing can be reported from here: the run is already failing with the
  // reason that brought it here, and a leftover file is only wasted space.
  std::string ignored;
  temp_.close(&ignored);
  remove_file(temp_path_, &ignored);
}

bool Replacement::open(const char* ticket_path, std::string* err) {
  return resolve_path(ticket_path, &target_, err) &&
         create_temp_file_beside(target_, &temp_, &temp_path_, err);
}

bool Replacement::commit(File& ticket, std::string* err) {
  if (!writer_.flush(err) || !copy_owner_and_mode(ticket, temp_, err) || !sync(temp_, err) ||
      !temp_.close(err)) {
    return false;
  }
  // Windows renames nothing over a file that this process still holds open.
  // The ticket was only read, so closing it cannot lose anything.
  std::string ignored;
  ticket.close(&ignored);
  if (!rename_over(temp_path_, target_, err)) return false;
  temp_path_.clear();
  return true;
}

}  // namespace brimtal
