// The operating-system services the tool uses, behind one small interface:
// files by handle, the console streams, a temporary file beside a ticket and
// its atomic rename over the ticket, and holding back the stop signals while
// such a temporary file exists.
//
// Every call that can fail returns false (or -1) and fills `err` with the
// system's reason for the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimtal {

// A move-only owner of an open file: a file descriptor, or a Windows
// handle. The destructor closes a file that was not closed explicitly;
// close() is the checked form.
class File {
 public:
  static constexpr std::intptr_t k_none = -1;

  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return native_ != k_none; }
  std::intptr_t native() const { return native_; }
  // Gives up ownership without closing.
  std::intptr_t release() {
    std::intptr_t native = native_;
    native_ = k_none;
    return native;
  }

  // Closes the file and reports a failure of the close itself.
  bool close(std::string* err);

 private:
  std::intptr_t native_ = k_none;
};

// Opens an existing ticket for reading. Fails for anything that is not a
// regular file (a directory, device or FIFO), without blocking on a FIFO.
bool open_ticket_for_reading(const char* path, File* file, std::string* err);

// Opens an existing ticket for reading and writing in place; never creates
// or truncates it.
bool open_ticket_for_writing(const char* path, File* file, std::string* err);

// Reads up to `size` bytes: the count read, 0 at end of file, -1 on error.
std::ptrdiff_t read_some(const File& file, char* data, std::size_t size, std::string* err);

// Starts reading the file again from its first byte.
bool rewind(const File& file, std::string* err);

bool file_size(const File& file, std::uint64_t* size, std::string* err);

// Reads exactly `size` bytes at `offset`; fails on a short read.
bool read_at(const File& file, std::uint64_t offset, char* data, std::size_t size,
             std::string* err);

// Writes all bytes, at the current position or at `offset`.
bool write_all(const File& file, std::string_view bytes, std::string* err);
bool write_all_at(const File& file, std::uint64_t offset, std::string_view bytes, std::string* err);

bool truncate_to(const File& file, std::uint64_t size, std::string* err);

// Makes the file's contents durable before it takes a ticket's place.
bool sync(const File& file, std::string* err);

// Gives `to` the permission bits of `from`, and its owner and group where
// the process may change them (on Windows: its file attributes).
bool copy_owner_and_mode(const File& from, const File& to, std::string* err);

// The path of the file a ticket path finally names, symbolic links followed,
// so that a replacement lands on the link's target and the link stays.
bool resolve_path(const char* path, std::string* resolved, std::string* err);

// Creates a new, empty temporary file in the directory of `beside`, with a
// name that no other process can have guessed and that never ends in ".tic".
bool create_temp_file_beside(const std::string& beside, File* file, std::string* temp_path,
                             std::string* err);

// Atomically puts the file at `from` in the place of `to`.
bool rename_over(const std::string& from, const std::string& to, std::string* err);

// Removes a file; used on temporary files, so a failure is only returned.
bool remove_file(const std::string& path, std::string* err);

#ifdef _WIN32
// The command line arrives as UTF-16 and the system takes paths in UTF-16;
// the tool works with UTF-8.
std::string utf8_from_wide(const wchar_t* text);
std::wstring wide_from_utf8(const std::string& text);
#endif

// Writes to standard output or standard error, unbuffered.
bool write_stdout(std::string_view bytes, std::string* err);
bool write_stderr(std::string_view bytes, std::string* err);

// While it lives, the signals that stop a run from outside (interrupt,
// terminate, hangup) are held back instead of ending the process, so that a
// temporary file can be removed first. pending() tells whether one arrived;
// the destructor lets a held signal take its usual effect.
class StopSignalHold {
 public:
  StopSignalHold();
  ~StopSignalHold();
  StopSignalHold(const StopSignalHold&) = delete;
  StopSignalHold& operator=(const StopSignalHold&) = delete;

  bool pending() const;

 private:
  // Which of the stop signals this hold blocked (they were not blocked
  // before), one bit each, so that only those are let through again.
  unsigned added_ = 0;
};

}  // namespace brimtal
