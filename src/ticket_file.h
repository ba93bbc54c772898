// The ticket on disk. A run opens it once, for reading, locks it, and
// remembers which file it is and how it looked. Only once a change is
// decided does it get write access to that same file; it changes the ticket
// only through those handles and its directory, and only while the ticket's
// name still leads to that file, unchanged: a name switched during the run
// (the ticket moved away, another file or a link put in its place) gets
// nothing written to it, and bytes another program wrote meanwhile are
// never overwritten or lost.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform.h"
#include "ticket.h"

namespace brimtal {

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

  // Adds `lines` at the end of the ticket, made durable before it returns.
  // CR LF goes first when the ticket's last line has no line end, so the new
  // lines never join an existing one. Stop signals are held from before the
  // change; one that is pending already leaves the ticket as it was.
  //
  // The lines are appended in one write that lands at the file's end, after
  // anything another program wrote meanwhile; if the append fails, the
  // ticket is cut back to its old bytes, unless another program wrote after
  // them meanwhile. A ticket that ends in a Ctrl-Z cannot lose it by an
  // append: it is replaced instead, by its own bytes without the Ctrl-Z and
  // the lines, and `afterwards` says what went wrong once it was done, as
  // for Replacement::commit().
  bool append(std::string_view lines, StopSignals& signals, std::string* err,
              std::string* afterwards);

  // Closes the handle that write access opened, reporting a failed close.
  bool close_for_writing(std::string* err) { return writable_.close(err); }

 private:
  bool open_once(std::string* err);
  // Calls open(&busy) until it succeeds, or fails with `busy` not set, or
  // the deadline has passed, or a stop signal is pending among `signals`,
  // when given: another program's lease on the ticket is waited for.
  template <typename Open>
  bool while_busy(Open open, const StopSignals* signals, std::string* err) const;
  // Takes the lock on `file`, waiting for another program's until the
  // deadline, as lock_exclusive() does.
  bool lock_until_deadline(const File& file, bool* locked, bool* needs_write_access,
                           std::string* err) const;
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
  bool replace_ctrl_z(std::string_view tail, std::string_view lines, StopSignals& signals,
                      std::string* err, std::string* afterwards);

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
