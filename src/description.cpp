#include "description.h"

#include <cstring>

namespace brimtal {

void Utf8Check::add(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (valid_ && p != end) {
    if (needed_ == 0) {
      // Plain ASCII, the common case, eight bytes at a time.
      constexpr std::uint64_t k_high_bits = 0x8080808080808080;
      for (std::uint64_t word = 0; end - p >= 8; p += 8) {
        std::memcpy(&word, p, sizeof word);
        if ((word & k_high_bits) != 0) break;
      }
      if (p == end) return;
    }
    auto byte = static_cast<unsigned char>(*p++);
    if (needed_ > 0) {
      if (byte < low_ || byte > high_) valid_ = false;
      --needed_;
      low_ = 0x80;
      high_ = 0xbf;
      continue;
    }
    if (byte < 0x80) continue;
    needed_ = byte >= 0xc2 && byte <= 0xdf   ? 1
              : byte >= 0xe0 && byte <= 0xef ? 2
              : byte >= 0xf0 && byte <= 0xf4 ? 3
                                             : 0;
    if (needed_ == 0) valid_ = false;
    // The second byte's range depends on the first byte.
    low_ = byte == 0xe0 ? 0xa0 : byte == 0xf0 ? 0x90 : 0x80;
    high_ = byte == 0xed ? 0x9f : byte == 0xf4 ? 0x8f : 0xbf;
  }
}

void Description::clear() {
  kept_.clear();
  size_ = 0;
  text_ = Utf8Check();
}

void Description::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // The separator is no part of the text.
  text_.add(size_ == 0 ? bytes.substr(1) : bytes);
  if (kept_.size() < k_description_kept) {
    kept_.append(bytes.substr(0, k_description_kept - kept_.size()));
  }
  size_ += bytes.size();
}

}  // namespace brimtal
