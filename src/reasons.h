// What a run says in its own words on standard error: why it left a ticket
// as it is, what it saw once it had changed it, and why it could not start.
// One text for each, so that every place that finds it says the same; a
// text that ends in ": " is followed by the system's own words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimtal::reason {

// The command line.
inline std::string wrong_count(int given) {
  return "one ticket expected, " + std::to_string(given) + " given";
}
inline std::string unknown_option(std::string_view shown) {
  return "unknown option " + std::string(shown) + "; see brimtal --help";
}
constexpr std::string_view k_name_not_utf16 = "the ticket's name is not valid UTF-16";
constexpr std::string_view k_final_path_not_utf16 = "the ticket's final path is not valid UTF-16";

// The process, before a ticket is opened.
constexpr std::string_view k_out_of_memory = "out of memory";
constexpr std::string_view k_stream_not_held = " is closed and cannot be held on /dev/null: ";
constexpr std::string_view k_other_descriptor = "another descriptor was taken";

// The ticket's path.
constexpr std::string_view k_not_regular = "not a regular file";
constexpr std::string_view k_foreign_link =
    "the ticket's path has a symbolic link whose owner may not reach or write the ticket";
constexpr std::string_view k_foreign_link_directory =
    "the ticket's path has a symbolic link whose owner may not replace the ticket in its "
    "directory";
constexpr std::string_view k_system_link =
    "the ticket's path has a link the system makes, to a file that its name does not lead to";
constexpr std::string_view k_unjudged_rules =
    "a name on the ticket's path has access rules the tool cannot judge (an NFSv4 access "
    "control list)";
constexpr std::string_view k_unread_rules =
    "the access rules of a name on the ticket's path cannot be read: ";
constexpr std::string_view k_unseen_name =
    "a name on the ticket's path cannot be looked at, and counts as another user's link";
constexpr std::string_view k_foreign_hard_link =
    "a name on the ticket's path has another hard link, and someone who could have made it "
    "may not write the ticket";
// The archive beside the ticket, read for its FILE_ID.DIZ.
constexpr std::string_view k_foreign_link_unreadable =
    "the archive's path has a symbolic link whose owner, or the owner of a link to the ticket, "
    "may not reach or read the archive";
constexpr std::string_view k_foreign_hard_link_unreadable =
    "a name on the archive's path has another hard link, and someone who could have made it may "
    "not read the archive";

// The ticket itself.
inline std::string too_large(std::uint64_t largest) {
  return "the ticket is larger than " + std::to_string(largest >> 30) +
         " GiB, more than any ticket holds: it was not read";
}

// The FILE_ID.DIZ of the archive a ticket announces, when it is there but
// cannot be used: said in one line, and the ticket gets its LDesc lines
// from its Desc lines.
inline std::string diz_not_used(std::string_view shown_archive, std::string_view why) {
  return "the FILE_ID.DIZ of " + std::string(shown_archive) + " was not used: " + std::string(why);
}
constexpr std::string_view k_diz_no_plain_name =
    "the ticket's File line names no file of the ticket's own directory";
constexpr std::string_view k_diz_name_too_long =
    "the ticket's File line names a file longer than any file's name";
constexpr std::string_view k_diz_several_archives =
    "several files have that name but for the case of letters";
constexpr std::string_view k_diz_other_crc =
    "the archive's CRC-32 is not the one the ticket's Crc line gives";
constexpr std::string_view k_diz_switched = "the archive was moved or replaced as it was opened";
constexpr std::string_view k_diz_damaged = "the archive is damaged or cut short";
constexpr std::string_view k_diz_encrypted = "it is encrypted";
constexpr std::string_view k_diz_unsupported =
    "it is stored in a form the tool does not read (a method other than stored and deflated, "
    "or ZIP64)";
constexpr std::string_view k_diz_archive_unsupported =
    "the archive is in a form the tool does not read (ZIP64, or split over several disks)";
inline std::string diz_too_large(std::size_t largest) {
  return "it is larger than " + std::to_string(largest >> 10) +
         " KiB, more than any FILE_ID.DIZ holds";
}
inline std::string diz_directory_too_large(std::uint64_t largest) {
  return "the archive's directory is larger than " + std::to_string(largest >> 20) +
         " MiB, more than that of any archive a ticket announces";
}

// Other programs.
constexpr std::string_view k_switched = "the ticket was moved or replaced during the run";
constexpr std::string_view k_changed = "the ticket changed during the run";
constexpr std::string_view k_locked = "the ticket is locked by another program";
// Said while the run waits for another program, at most `wait`.
inline std::string waiting(std::chrono::milliseconds wait) {
  return "waiting for another program to let go of the ticket (at most " +
         std::to_string((wait.count() + 999) / 1000) + " s)";
}
constexpr std::string_view k_temp_replaced =
    "the temporary file was moved or replaced during the run";
constexpr std::string_view k_interrupted = "interrupted";

// What the ticket and its directory allow.
constexpr std::string_view k_immutable = "the ticket is immutable";
constexpr std::string_view k_not_replaceable =
    "the ticket or its directory is append-only or immutable: a new ticket cannot take its place";
constexpr std::string_view k_no_temp_file =
    "cannot create a temporary file in the ticket's directory: ";
constexpr std::string_view k_no_random = "no random numbers";
constexpr std::string_view k_no_free_name = "no free temporary file name";
constexpr std::string_view k_no_owner_and_group =
    "cannot give the new ticket the ticket's owner and group: ";
constexpr std::string_view k_no_owner = "cannot give the new ticket the ticket's owner: ";
constexpr std::string_view k_no_acl = "cannot give the new ticket the access control list: ";
constexpr std::string_view k_no_attribute = "cannot copy the attribute ";
constexpr std::string_view k_inherited_acl = "cannot remove an inherited access control list: ";

// A failed append, taken back.
constexpr std::string_view k_not_restored = "; the ticket could not be restored: ";
constexpr std::string_view k_written_meanwhile = "another program wrote it meanwhile";

// Once the ticket holds its new bytes: said, and the run still exits 2.
constexpr std::string_view k_unsynced =
    "the ticket was replaced, but its directory could not be synced: ";
constexpr std::string_view k_not_seen =
    "the ticket was replaced, but its name could not be looked at afterwards: ";
constexpr std::string_view k_switched_after =
    "the ticket was replaced, but right after the rename its name led to another file";

// Room taken beforehand for a reason said once the ticket is changed, when
// no memory may be allocated any more: far more than any system's message
// takes.
constexpr std::size_t k_room = 512;

}  // namespace brimtal::reason
