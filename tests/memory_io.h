// Input and output in memory, for tests and benchmarks of the record reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "ticket.h"

namespace brimtal::testing {

// Delivers the bytes in reads of at most `chunk` bytes; at the end, fails
// instead of reporting the end when `fail_at_end` is set.
class StringInput : public Input {
 public:
  StringInput(std::string bytes, std::size_t chunk, bool fail_at_end = false)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  std::ptrdiff_t read(std::uint64_t offset, char* data, std::size_t size,
                      std::string* err) override {
    if (offset >= bytes_.size() && fail_at_end_) {
      *err = "Input/output error";
      return -1;
    }
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()));
    std::size_t n = std::min({size, chunk_, bytes_.size() - at});
    std::memcpy(data, bytes_.data() + at, n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool fail_at_end_;
};

// Keeps what is written, up to `room` bytes; a write past that fails whole.
class StringOutput : public Output {
 public:
  bool write(std::string_view bytes, std::string* err) override {
    if (bytes.size() > room) {
      *err = "No space left on device";
      return false;
    }
    room -= bytes.size();
    text.append(bytes);
    return true;
  }
  std::string text;
  std::size_t room = std::string::npos;
};

// Takes every byte and keeps none.
class NullOutput : public Output {
 public:
  bool write(std::string_view, std::string*) override { return true; }
};

}  // namespace brimtal::testing
