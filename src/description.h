// A long description's shape, and a Desc or LDesc line's rest as the wrap
// needs it: read piece by piece by the record reader, in the same memory
// however long the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimtal {

// A long description is at most ten LDesc lines of at most 45 bytes.
constexpr std::size_t k_slot_width = 45;
constexpr std::size_t k_slot_count = 10;

// The most of a Desc or LDesc line's rest that the wrap can use: the
// separator, ten lines of 45 bytes, and the byte after them, at which a
// hard cut in UTF-8 text looks. The rest of a longer line is never written
// anywhere, so it is not kept.
constexpr std::size_t k_description_kept = 1 + k_slot_count * k_slot_width + 1;

// Whether bytes given piece by piece are valid UTF-8, as the standard
// demands: no overlong forms, no surrogates, nothing past U+10FFFF, nothing
// cut short.
class Utf8Check {
 public:
  void add(std::string_view bytes);
  bool valid() const { return valid_ && needed_ == 0; }

 private:
  bool valid_ = true;
  unsigned char needed_ = 0;  // continuation bytes still to come
  unsigned char low_ = 0x80;  // the range of the next one
  unsigned char high_ = 0xbf;
};

// What takes a Desc or LDesc line's rest piece by piece, as it is read.
class RestSink {
 public:
  virtual ~RestSink() = default;
  virtual void append(std::string_view bytes) = 0;
};

// A Desc or LDesc line's rest as the wrap needs it, read piece by piece in
// the same memory however long the line: its first k_description_kept
// bytes, its whole length, and whether the whole text after the separator
// is valid UTF-8 (which decides how a hard cut falls).
class Description final : public RestSink {
 public:
  Description() = default;
  explicit Description(std::string_view rest) { append(rest); }

  void clear();
  void append(std::string_view bytes) override;

  // Whether the whole rest is kept.
  bool whole() const { return size_ == kept_.size(); }
  // The text: the kept bytes after the separator.
  std::string_view text() const { return kept().empty() ? kept() : kept().substr(1); }

  std::string_view kept() const { return kept_; }
  std::uint64_t size() const { return size_; }
  bool utf8() const { return text_.valid(); }

 private:
  std::string kept_;
  std::uint64_t size_ = 0;
  Utf8Check text_;
};

}  // namespace brimtal
