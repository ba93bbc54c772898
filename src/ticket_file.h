// The ticket on disk. A run opens it once, for reading, locks it, and
// remembers which file it is and how it looked. Only once a change is
// decided does it get write access to that same file; it changes the ticket
// only through those handles and its directory, and only while the ticket's
// name still leads to that file, unchanged: a name switched during the run
// (the ticket moved away, another file or a link put in its place) gets
// nothing written to it, and bytes another program wrote meanwhile are
// never overwritten or lost.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform.h"
#include "ticket.h"

namespace brimtal {

// A file's bytes up to `end`, its size when it was looked at: bytes another
// program adds after that are not read (the change that follows finds that
// the file changed), so no program can make a run read on for ever.
class FileInput : public Input {
 public:
  FileInput(const File& file, std::uint64_t end) : file_(file), end_(end) {}
  std::ptrdiff_t read(std::uint64_t offset, char* data, std::size_t size,
                      std::string* err) override {
    if (offset >= end_) return 0;
    return read_some_at(file_, offset, data,
                        static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - offset)),
                        err);
  }

 private:
  const File& file_;
  std::uint64_t end_;
};

// Writes a new file from its start. Every k_writeback_step bytes, the
// system is asked to start writing them out to the disk, so that a large
// rewrite is mostly durable by the time its sync is called: the copy of a
// 100 MiB ticket and its sync take as long as a plain copy's sync alone.
class FileOutput : public Output {
 public:
  static constexpr std::uint64_t k_writeback_step = std::uint64_t{8} << 20;

  explicit FileOutput(const File& file) : file_(file) {}
  bool write(std::string_view bytes, std::string* err) override {
    return write_all(file_, bytes, err) && wrote(bytes.size(), err);
  }
  bool write(std::string_view first, std::string_view second, std::string* err) override {
    return write_all(file_, first, second, err) && wrote(first.size() + second.size(), err);
  }

 private:
  bool wrote(std::uint64_t size, std::string* err) {
    written_ += size;
    if (written_ - written_out_ < k_writeback_step) return true;
    const std::uint64_t from = written_out_;
    written_out_ = written_;
    return start_writeback(file_, from, written_ - from, err);
  }

  const File& file_;
  std::uint64_t written_ = 0;
  std::uint64_t written_out_ = 0;  // what the system was asked to write out
};

class TicketFile {
 public:
  // What the run does once it has waited k_wait_notice for another
  // program's lock or lease on the ticket: say so, once; the wait goes on.
  using WaitNotice = std::function<void()>;
  explicit TicketFile(WaitNotice notice = {}) : notice_(std::move(notice)) {}

  // Opens the ticket for reading. Fails when it cannot be opened for
  // reading, is not a regular file, or other users could have steered its
  // path to a file they may not write. A name switched between the look and
  // the open is looked at again, a few times; a lease another program holds
  // on the ticket is waited for, at most `wait`. `path` must outlive this
  // object.
  bool open(const char* path, std::chrono::milliseconds wait, std::string* err);

  // Takes the exclusive lock that keeps a second run on the same ticket
  // waiting until this one has ended, waiting at most `wait`. When the name
  // leads to another file once the lock is held (the run that held it
  // replaced the ticket), that file is opened and locked instead, a few
  // times at most. Remembers how the ticket looks once locked; a lease on
  // it is waited for within the same time. Where the file system locks
  // only a file open for writing (NFS), the lock waits for
  // lock_to_change(): a ticket that needs no change is only read.
  bool lock(std::chrono::milliseconds wait, std::string* err);

  // Once a change is decided: where lock() could not take the lock, takes
  // it now, through a handle open for writing for the lock alone, on the
  // file the name still leads to, within the time lock() was given.
  // `as_scanned` is cleared when the ticket is no longer as it was when
  // lock() looked at it (another run changed or replaced it meanwhile): it
  // must be scanned again, now under the lock. Does nothing where lock()
  // took the lock.
  bool lock_to_change(bool* as_scanned, std::string* err);

  const char* path() const { return path_; }
  const Place& place() const { return place_; }
  const File& file() const { return file_; }
  File& file() { return file_; }
  // The ticket's size when it was locked.
  std::uint64_t size() const { return state_.size; }

  // Gets write access to the ticket, failing, with the reason, when the
  // caller may not write it or its name no longer leads to the file read.
  // A lease on the ticket is waited for, but not once a stop signal is
  // pending.
  bool open_for_writing(const StopSignals& signals, std::string* err);

  // Fails, saying why, unless the ticket's name still leads to the file
  // that was read and that file is as it was when it was locked. The last
  // check before any change.
  bool check_unchanged(std::string* err) const;

  // Adds `bytes` at the end of the ticket, as they are, made durable before
  // it returns. Stop signals are held from before the change; one that is
  // pending already leaves the ticket as it was. The bytes are appended in
  // one write that lands at the file's end, after anything another program
  // wrote meanwhile; if the append fails, the ticket is cut back to its old
  // bytes, unless another program wrote after them meanwhile.
  bool append(std::string_view bytes, StopSignals& signals, std::string* err);

  // Closes the handle that write access opened, reporting a failed close.
  bool close_for_writing(std::string* err) { return writable_.close(err); }

 private:
  Status open_once(std::string* err);
  // Calls open() for as long as it is busy: another program's lease on the
  // ticket is waited for, until the deadline has passed (busy then) or a
  // stop signal is pending among `signals`, when given.
  template <typename Open>
  Status while_busy(Open open, const StopSignals* signals, std::string* err) const;
  // Takes the lock on `file`, waiting for another program's until the
  // deadline, as lock_exclusive() does.
  Status lock_until_deadline(const File& file, std::string* err) const;
  // Gives the notice, once, when a wait that began at `since` has lasted
  // k_wait_notice.
  void notice_wait(std::chrono::steady_clock::time_point since) const;
  // Opens the ticket again for writing, and checks that it is the file
  // read; gives its state as opened.
  bool open_writable(File* opened, FileState* state, const StopSignals* signals,
                     std::string* err) const;
  // The one check that the ticket's name still leads to the file read;
  // gives how that file looks now.
  bool name_leads_here(FileState* named, std::string* err) const;

  const char* path_ = nullptr;
  Place place_;
  File file_;                   // open for reading, locked
  File writable_;               // the same file, open for appending once a change is decided
  File lock_holder_;            // the same file, open for writing where only that locks it (NFS)
  bool lock_deferred_ = false;  // lock() could not take the lock: lock_to_change() will
  FileState state_;
  // Until when a lock or a lease on the ticket is waited for.
  std::chrono::steady_clock::time_point deadline_{};
  WaitNotice notice_;
  mutable bool noticed_ = false;
};

// How long a run waits for another program's lock or lease on the ticket
// before it says so: a pause in a batch log that long has its reason.
constexpr std::chrono::milliseconds k_wait_notice{1000};

// A ticket's new contents, written to a temporary file in the ticket's own
// directory and renamed over the ticket in one step, so the ticket holds
// either its old bytes or its complete new bytes at every instant, whatever
// stops the process.
class Replacement {
 public:
  explicit Replacement(TicketFile& ticket, RandomSource random = system_random)
      : ticket_(ticket), random_(random), writer_(output_, io_buffer_size(ticket.size())) {}
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // Removes the temporary file unless commit() put it in the ticket's place.
  ~Replacement();

  // Creates the temporary file beside the file that the ticket's name
  // finally leads to, so that a symbolic link stays and its target is
  // replaced, under a name no other program can have guessed and that never
  // ends in ".tic". Gets write access to the ticket first, as
  // TicketFile::open_for_writing() does.
  bool open(const StopSignals& signals, std::string* err);

  // Where the new contents go.
  LineWriter& writer() { return writer_; }

  // Writes out and syncs the new contents, gives them the ticket's owner,
  // mode and attributes, and renames them over the ticket, unless a stop
  // signal is pending or the ticket or the temporary file was switched, or
  // the ticket changed, meanwhile. Returns false, with `err`, unless the
  // ticket then holds the new contents. Once it does, the rename is made
  // durable; when that fails, or the ticket's name is not seen to lead to
  // the new contents right after, `afterwards` says so and the ticket holds
  // its new bytes all the same. Allocates no memory once the ticket is
  // replaced.
  bool commit(const StopSignals& signals, std::string* err, std::string* afterwards);

 private:
  TicketFile& ticket_;
  RandomSource random_;
  std::string temp_name_;
  FileId temp_id_;
  File temp_;
  File directory_sync_;  // what syncing the rename needs, taken before it
  FileOutput output_{temp_};
  LineWriter writer_;
};

}  // namespace brimtal
