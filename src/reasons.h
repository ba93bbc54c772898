// Why a run leaves a ticket as it is: one text for each reason, so that
// every place that finds it says the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brimtal::reason {

inline std::string wrong_count(int given) {
  return "one ticket expected, " + std::to_string(given) + " given";
}

constexpr std::string_view k_not_regular = "not a regular file";
constexpr std::string_view k_foreign_link =
    "the ticket's path has a symbolic link whose owner may not reach or write the ticket";
constexpr std::string_view k_foreign_link_directory =
    "the ticket's path has a symbolic link whose owner may not replace the ticket in its "
    "directory";
constexpr std::string_view k_system_link =
    "the ticket's path has a link the system makes, to a file that its name does not lead to";
constexpr std::string_view k_foreign_hard_link =
    "a name on the ticket's path has another hard link, and someone who could have made it "
    "may not write the ticket";
constexpr std::string_view k_switched = "the ticket was moved or replaced during the run";
constexpr std::string_view k_changed = "the ticket changed during the run";
constexpr std::string_view k_locked = "the ticket is locked by another program";
constexpr std::string_view k_temp_replaced =
    "the temporary file was moved or replaced during the run";
constexpr std::string_view k_interrupted = "interrupted";
constexpr std::string_view k_not_replaceable =
    "the ticket or its directory is append-only or immutable: a new ticket cannot take its place";

// Room taken beforehand for a reason said once the ticket is changed, when
// no memory may be allocated any more: far more than any system's message
// takes.
constexpr std::size_t k_room = 512;

}  // namespace brimtal::reason
