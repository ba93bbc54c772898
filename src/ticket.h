// Ticket text: how the tool reads a ticket as records and writes lines.
//
// A ticket is read as bytes, with no character-set conversion:
//   - every CR byte is removed, wherever it stands (CR LF reads as LF, and
//     the two sides of a lone CR join);
//   - a Ctrl-Z (0x1A) that is the very last byte of the file is dropped; a
//     Ctrl-Z anywhere else is an ordinary byte.
// A record is one line: whitespace is skipped (HT, LF, VT, FF, CR and space,
// so blank lines and indentation vanish), the longest run of other bytes is
// the keyword, and the rest of the line is everything from the byte that
// ended the keyword up to the LF. A line is one record however long it is.
//
// Every line the tool writes ends in CR LF, on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "description.h"

namespace brimtal {

constexpr std::string_view k_line_end = "\r\n";

// The size of every read from a ticket and of every write to a new one,
// but for a small ticket's.
constexpr std::size_t k_io_buffer_size = std::size_t{256} * 1024;

// The size of the buffers a ticket of `ticket_size` bytes is read and
// written through: a page or a few, room for the whole of a small ticket
// (a typical one is about 1 KB), so that a run on it maps and touches no
// more memory than it needs; k_io_buffer_size for any larger one. A ticket
// that grows meanwhile is read and written in more pieces.
std::size_t io_buffer_size(std::uint64_t ticket_size);

// A buffer that begins on a page: on some processors the system copies
// into or out of a buffer that does not begin on a cache line several times
// slower (AMD EPYC: 4x on a 100 MiB scan).
class IoBuffer {
 public:
  static constexpr std::size_t k_page = 4096;

  explicit IoBuffer(std::size_t size = k_io_buffer_size)
      : bytes_(static_cast<char*>(::operator new[](size, std::align_val_t{k_page}))), size_(size) {}
  char* get() const { return bytes_.get(); }
  char& operator[](std::size_t i) const { return bytes_.get()[i]; }
  std::size_t size() const { return size_; }

 private:
  struct Release {
    void operator()(char* bytes) const { ::operator delete[](bytes, std::align_val_t{k_page}); }
  };
  std::unique_ptr<char[], Release> bytes_;
  std::size_t size_;
};

// The keywords the tool acts on; every other keyword is `other`. A File or
// Crc line names and checks the file a ticket announces, whose FILE_ID.DIZ
// a run may take its long description from.
enum class Keyword { other, desc, ldesc, file, crc };

// The whitespace of a ticket's lines: HT, LF, VT, FF, CR and space; no
// other byte, whatever its value.
bool is_space(char c);

// True when both have the same length and are equal once the ASCII letters
// A to Z are mapped onto a to z; every other byte must be identical.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);

// A ticket's bytes, to be read from any offset, as often as needed.
class Input {
 public:
  virtual ~Input() = default;
  // Reads up to `size` bytes at `offset`: the count read, 0 at the end, -1
  // on failure.
  virtual std::ptrdiff_t read(std::uint64_t offset, char* data, std::size_t size,
                              std::string* err) = 0;
};

// A sink of bytes.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool write(std::string_view bytes, std::string* err) = 0;
  // Writes `first`, then `second`; a file takes both in one system call.
  virtual bool write(std::string_view first, std::string_view second, std::string* err) {
    return write(first, err) && write(second, err);
  }
};

// Keeps what is written, in memory: the few lines an append adds.
class TextOutput final : public Output {
 public:
  bool write(std::string_view bytes, std::string*) override {
    text.append(bytes);
    return true;
  }
  std::string text;
};

// Buffered lines to an Output. The first failure is kept and stops all
// further writing; flush() reports it.
class LineWriter {
 public:
  explicit LineWriter(Output& out, std::size_t buffer_size = k_io_buffer_size);

  // Called for every piece of every line, so the common case is inline.
  // Pieces of half the buffer or more (whole runs of lines) are written
  // out directly rather than copied into the buffer first.
  void put(std::string_view bytes) {
    if (bytes.size() <= buffer_.size() - used_ && bytes.size() < buffer_.size() / 2) {
      std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      put_slow(bytes);
    }
  }
  void end_line() { put(k_line_end); }
  // Writes out what is pending; false with the first failure's reason.
  bool flush(std::string* err);

 private:
  void put_slow(std::string_view bytes);
  void write_out(std::string_view bytes, std::string_view more = {});

  Output& out_;
  IoBuffer buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
  std::string error_;
};

struct Record {
  Keyword keyword = Keyword::other;
  // Whether the keyword is written as the tool writes it: "Desc" or
  // "LDesc", in those letters.
  bool as_written = false;
  // Records of the keywords the tool acts on only: the rest of the line,
  // CRs removed, starting with the byte that ended the keyword (normally
  // the separating space), as much of it as the wrap can use. Empty for
  // other records.
  Description rest;
};

// Reads the records of a ticket, streaming: memory stays the same however
// long the ticket or any of its lines is.
class RecordReader {
 public:
  // Reads from `start`, which is the start of the ticket or of a record an
  // earlier reader found there (record_offset()).
  explicit RecordReader(Input& in, std::size_t buffer_size = k_io_buffer_size,
                        std::uint64_t start = 0);

  // Reads the next record. When `copy` is given, the record is also written
  // to it as a line of its own, keyword and whole rest, CRs removed, ended
  // with CR LF, unless its keyword is LDesc. The rest of a Desc or LDesc
  // line goes to `rest` where it is given, else into the record. Returns
  // false when no record is left or reading failed; failed() tells which.
  bool next(Record* record, LineWriter* copy, RestSink* rest = nullptr);

  // Reads up to the next Desc or LDesc record, passing over all others (File
  // and Crc records too),
  // and, when `copy` is given, writes every line to it exactly as next()
  // does. Returns false when no such record is left or reading failed. For
  // the scan and the rewrite, which look at nothing else; faster than
  // next() on the lines in between.
  bool next_known(Record* record, LineWriter* copy);

  // Reads on from `start`, as a reader made there would.
  void restart(std::uint64_t start);

  // Where the last record read begins in the input: its keyword's first
  // byte.
  std::uint64_t record_offset() const { return record_offset_; }

  // How the input ends, once it has been read to its end: whether its last
  // byte, a final Ctrl-Z aside, ends a line (or it has none), so that lines
  // added after it begin a line of their own; and whether it ends in a
  // Ctrl-Z, which reading drops.
  bool ended_in_line_end() const { return last_byte_ == '\n'; }
  bool ended_in_ctrl_z() const { return dropped_ctrl_z_; }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  bool fill();
  bool skip_to_keyword();
  bool copy_plain_lines(LineWriter* copy);
  bool read_whole_keyword(Keyword* keyword, bool* as_written, LineWriter* copy);
  Keyword read_keyword(bool* as_written, LineWriter* copy);
  bool read_rest(RestSink* kept, LineWriter* copy);

  Input& in_;
  IoBuffer buffer_;
  std::uint64_t next_read_;      // where the next read from the input begins
  std::uint64_t buffer_offset_;  // where the buffer's first byte lies in the input
  std::uint64_t record_offset_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool held_ctrl_z_ = false;     // a Ctrl-Z that ended the last read
  bool dropped_ctrl_z_ = false;  // the input ended in one
  char last_byte_ = '\n';        // the last byte read and kept; none yet
  bool at_end_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace brimtal
