#include "archive.h"

#include "diz.h"
#include "reasons.h"
#include "ticket.h"
#include "ticket_file.h"
#include "zip.h"

namespace brimtal {
namespace {

constexpr std::string_view k_diz_name = "FILE_ID.DIZ";

// A name that stands for one file in the ticket's own directory: no
// directory part, on any system ("/", "\\", and ":", which on Windows
// names a drive or a file's stream), no control byte (a NUL would end the
// name early), and not "." or "..".
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// What a ZIP status means for the DIZ: whether it goes on (ok), stops
// without a word (there is simply no DIZ), or stops with why. `entry` is
// the DIZ's record where one was found: what was wrong lies in it, else in
// the archive as a whole.
bool usable(ZipStatus status, const ZipEntry& entry, const std::string& err, std::string* why) {
  const bool found = !entry.name.empty();
  switch (status) {
    case ZipStatus::ok:
      return true;
    case ZipStatus::not_a_zip:
    case ZipStatus::no_entry:
      break;
    case ZipStatus::damaged:
      *why = reason::k_diz_damaged;
      break;
    case ZipStatus::encrypted:
      *why = reason::k_diz_encrypted;
      break;
    case ZipStatus::unsupported:
      *why = found ? reason::k_diz_unsupported : reason::k_diz_archive_unsupported;
      break;
    case ZipStatus::too_large:
      *why = found ? reason::diz_too_large(k_diz_max)
                   : reason::diz_directory_too_large(k_zip_max_directory);
      break;
    case ZipStatus::read_failed:
      *why = err;
      break;
  }
  return false;
}

// Opens the archive `name` beside the ticket, as named or in letters of
// other cases.
Status open_archive(const Place& ticket, const std::string& name, File* archive, FileState* state,
                    std::string* why) {
  std::string err;
  Status opened = open_beside(ticket, name, archive, state, &err);
  if (opened == Status::missing) {
    // FidoNet names travel in upper case and land in lower: the one name
    // that is the File line's but for the case of ASCII letters. Two are
    // kept at most, enough to tell that there are several.
    std::vector<std::string> names;
    auto visit = [&](std::string_view listed) {
      if (names.size() < 2 && same_ignoring_ascii_case(listed, name)) names.emplace_back(listed);
    };
    // A directory that cannot be listed (a drop box) holds no other name
    // that can be found.
    if (!for_each_name(ticket, visit, &err) || names.empty()) return Status::missing;
    if (names.size() > 1) {
      *why = reason::k_diz_several_archives;
      return Status::failed;
    }
    opened = open_beside(ticket, names[0], archive, state, &err);
  }
  if (opened == Status::switched) err = reason::k_diz_switched;
  if (opened != Status::done && opened != Status::missing) *why = err;
  return opened;
}

}  // namespace

bool diz_of(const Place& ticket, const Announced& announced, std::vector<std::string>* lines,
            std::string* why) {
  lines->clear();
  why->clear();
  if (announced.name.empty()) return false;
  if (!announced.name_whole) {
    *why = reason::k_diz_name_too_long;
    return false;
  }
  if (!is_plain_name(announced.name)) {
    *why = reason::k_diz_no_plain_name;
    return false;
  }
  File archive;
  FileState state;
  if (open_archive(ticket, announced.name, &archive, &state, why) != Status::done) return false;
  std::string err;
  FileInput input(archive, state.size);
  ZipEntry entry;
  if (!usable(find_top_level_entry(input, state.size, k_diz_name, k_diz_max, &entry, &err), entry,
              err, why)) {
    return false;
  }
  // The DIZ belongs to the file the ticket announces, and to no other put
  // in its place: the archive's CRC-32, in one read of it, once there is a
  // DIZ to take.
  if (announced.has_crc) {
    std::uint32_t crc = 0;
    if (!usable(crc32_of(input, state.size, &crc, &err), entry, err, why)) return false;
    if (!announced.crc_read || crc != announced.crc) {
      *why = reason::k_diz_other_crc;
      return false;
    }
  }
  std::string bytes;
  if (!usable(read_entry(input, state.size, entry, k_diz_max, &bytes, &err), entry, err, why)) {
    return false;
  }
  *lines = diz_lines(bytes);
  return !lines->empty();
}

}  // namespace brimtal
