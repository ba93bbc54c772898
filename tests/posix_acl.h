// Access control lists as the kernel stores them in system.posix_acl_access,
// for tests that give files and directories one.
#pragma once

#include <array>
#include <initializer_list>
#include <string>

namespace brimtal::testing {

// The tags of a list's entries, and the ID of an entry that names no one.
constexpr unsigned k_user_obj = 0x01, k_user = 0x02, k_group_obj = 0x04, k_group = 0x08,
                   k_mask = 0x10, k_other = 0x20;
constexpr unsigned k_no_id = 0xffffffff;

// A version, then entries of tag, permissions and ID, all little-endian.
inline std::string acl(std::initializer_list<std::array<unsigned, 3>> entries) {
  std::string bytes;
  auto put = [&](unsigned value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& entry : entries) {
    put(entry[0], 2);
    put(entry[1], 2);
    put(entry[2], 4);
  }
  return bytes;
}

// A list that names one user: the permissions of the owner, of `user`, of
// the owning group, of the mask and of the others, in that order.
inline std::string acl_naming(unsigned user, std::array<unsigned, 5> given) {
  return acl({{k_user_obj, given[0], k_no_id},
              {k_user, given[1], user},
              {k_group_obj, given[2], k_no_id},
              {k_mask, given[3], k_no_id},
              {k_other, given[4], k_no_id}});
}

}  // namespace brimtal::testing
