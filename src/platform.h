// The operating-system services the tool uses, behind one small interface:
// files by handle, their identity and lock, the console streams, a temporary
// file beside a ticket and its atomic rename over the ticket, and holding
// back the stop signals while such a temporary file exists.
//
// Every call that can fail returns false (or -1) and fills `err` with the
// system's reason for the failure; one whose caller acts on why it failed
// returns a Status instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brimtal {

// What a call comes to where its caller acts on why it failed. The tool's
// own words for each kind of failure are chosen where it is reported; with
// `failed`, `err` holds the reason, which is only said.
enum class Status {
  done,
  failed,
  switched,            // the name was switched between the look and the open
  busy,                // another program holds a lease on the file (a sharing lock
                       // on Windows) that it has been asked to give up: try again
  exists,              // a file of that name exists already
  missing,             // nothing has that name
  locked,              // another program held the lock for all of the wait
  needs_write_access,  // the lock is taken only through a handle open for writing (NFS)
};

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

// Where a file lives: two files are the same file when their identities
// are equal (device and inode, or volume and file index on Windows).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId& other) const {
    return device == other.device && index == other.index;
  }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

// What tells that a file was written by someone else: its size and the
// times of its last change, besides its identity.
struct FileState {
  FileId id;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // of its status (POSIX); 0 on Windows
  bool operator==(const FileState& other) const {
    return id == other.id && size == other.size && modified_ns == other.modified_ns &&
           changed_ns == other.changed_ns;
  }
  bool operator!=(const FileState& other) const { return !(*this == other); }
};

// The place a ticket's name finally leads to, symbolic links followed: its
// directory and its name there, so that a replacement lands on a link's
// target and the link stays. On POSIX `directory` is a handle and `name` a
// single name in it, so no limit on the length of a whole path applies; on
// Windows `name` is the ticket's full final path.
struct Place {
  File directory;
  std::string name;
  // The owners of the links on the way that are not the caller's: a
  // rewrite, which makes a file in the directory, must be a change each of
  // them could have made (POSIX), and a file read beside the ticket one
  // each of them could read. POSIX: their user IDs; Windows: their
  // security identifiers.
  std::vector<std::uint32_t> steering;
  std::vector<std::string> steering_sids;
};

// Opens an existing ticket for reading only, which has no effect on it
// that anyone could see. Finds its place first, one name of the path at a
// time, so that no link is followed but by the rules below: a symbolic link
// that does not belong to the caller is followed only when its owner could
// write the file the path finally leads to, and a file with more than one
// hard link only when the owner of its directory could write it. Checks
// that what stands there is a regular file, and that what was opened is
// that file. Fails for anything else (a directory, device or FIFO is never
// opened): switched when the name was switched between the look and the
// open, busy while another program holds a lease on it. Gives the ticket's
// state as opened.
Status open_ticket(const char* path, Place* place, File* file, FileState* state, std::string* err);

// Opens, for reading only, the file `name` beside the ticket, in the
// directory of its place, by the ticket's own rules, for reading: a link is
// followed only where its owner, and every other user whose links led to
// the ticket, could read the file it leads to and reach it; a file with
// more than one hard link only where everyone who could have made it could
// read it; and it must be a regular file. So a run copies nothing out of a
// file that a user who put a name on the way could not have read. Missing
// where nothing has that name; failed, with the reason, for anything else
// refused. Gives the file's state as opened.
Status open_beside(const Place& ticket, const std::string& name, File* file, FileState* state,
                   std::string* err);

// Calls `visit` with each name in the place's directory, in the order the
// system lists them. Fails where the directory cannot be read (a drop box).
bool for_each_name(const Place& place, const std::function<void(std::string_view)>& visit,
                   std::string* err);

// Fails, with a reason, when one of the users whose links led to the place
// could not have made a new file in its directory and renamed it over the
// ticket: a rewrite there is no change they could have made themselves.
bool steering_may_replace(const Place& place, std::string* err);

// The state of the file that `name` in the place's directory holds now, a
// link there not followed: the ticket's own name, or a temporary file's.
bool name_state(const Place& place, const std::string& name, FileState* state, std::string* err);

// The state of an open file.
bool file_state(const File& file, FileState* state, std::string* err);

// Opens the file at the place's name again, for reading and for appending
// (every write lands at the file's end, whatever another program wrote
// meanwhile), a link there not followed. The caller checks before that the
// name holds the ticket, so that nothing else switched in is ever opened for
// writing, and after that what was opened is the ticket. Busy while
// another program holds a lease on the file (an oplock on Windows).
Status open_for_appending(const Place& place, File* file, std::string* err);

// Takes an exclusive advisory lock on the file, held until it is closed,
// waiting at most `wait` for whoever holds one: done once taken, locked
// when the wait is over without it. The wait is one blocked call, woken as
// soon as the lock is free, so that a holder that lets go only for moments
// cannot starve it. needs_write_access where it failed only because the
// file is open for reading: an NFS client takes an exclusive lock only
// through a handle open for writing.
Status lock_exclusive(const File& file, std::chrono::milliseconds wait, std::string* err);

// Whether opening the file for writing may have moved its change time by
// itself: an overlay file system copies a file of its lower layer up to
// its upper layer then. Asked only when the change time moved.
bool opened_for_writing_moves_change_time(const File& file);

// Fails, with a reason, when a file renamed within the directory (an open
// handle on it, when prepare_directory_sync() gave one) could not take the
// ticket's place: the directory or the ticket is append-only or immutable.
// A file system that has no such attributes passes.
bool can_replace(const File& directory, const File& ticket, std::string* err);

// Whether anything lies at `path`, a link that leads nowhere included:
// false only where the system says that nothing does.
bool name_exists(const char* path);

// Whether the file's attributes forbid every change to it: it is
// immutable. False where a file system has no such attribute.
bool is_immutable(const File& file);

// Closes a duplicate of the file: a file system that writes back on close
// (NFS, say) reports a failed write-back there, while the file is still held.
bool close_duplicate(const File& file, std::string* err);

// Reads up to `size` bytes at `offset`: the count read, 0 at end of file,
// -1 on error. Moves no position that another read depends on, so that the
// same file can be read from several places in turn.
std::ptrdiff_t read_some_at(const File& file, std::uint64_t offset, char* data, std::size_t size,
                            std::string* err);

// Writes all bytes at the current position: the file's end, for a file
// opened for appending. `written` counts what was written, also when it
// fails part-way.
bool write_all(const File& file, std::string_view bytes, std::string* err,
               std::uint64_t* written = nullptr);
// Writes all of `first`, then all of `second`, at the current position.
bool write_all(const File& file, std::string_view first, std::string_view second, std::string* err);

bool truncate_to(const File& file, std::uint64_t size, std::string* err);

// Makes the file's contents durable before it takes a ticket's place.
bool sync(const File& file, std::string* err);

// Starts writing `size` bytes of the file from `offset` on out to its disk,
// and returns without waiting for them: a large new file is then mostly on
// disk by the time it is synced, its copy and its writing done side by
// side. Does nothing where the system has no such call, or the file system
// does not take it (the sync then does all the work).
bool start_writeback(const File& file, std::uint64_t offset, std::uint64_t size, std::string* err);

// Makes the bytes written to the file durable, and the size they need; what
// only describes the file (its times) may follow later.
bool sync_data(const File& file, std::string* err);

// What syncing a rename in the place's directory needs, taken before the
// rename, so that nothing can keep the sync from being done once the
// ticket is replaced: a handle on the directory open for reading or, where
// the caller may enter the directory but not read it (a drop box), none.
bool prepare_directory_sync(const Place& place, File* directory, std::string* err);

// Makes a rename in the place's directory durable, through the handle
// prepare_directory_sync() gave or, where it gave none, by syncing the file
// system of `on_it`, an open file there (on Windows: by flushing `on_it`,
// the file renamed).
bool sync_directory(const File& directory, const File& on_it, std::string* err);

// Gives `to` what `from` has besides its bytes: permission bits, owner and
// group where the process may change them, and extended attributes, the
// access control list included (on Windows: its attributes, its owner and
// its discretionary access control list). Fails rather than leave `to` open
// to anyone the ticket was not open to.
bool copy_metadata(const File& from, const File& to, std::string* err);

// Fills `size` bytes with random ones; false when the system has none.
using RandomSource = bool (*)(unsigned char* bytes, std::size_t size);
bool system_random(unsigned char* bytes, std::size_t size);

// Creates a new, empty file named `name` in the place's directory, open for
// reading and writing by its owner only. Never opens a file that exists
// already: exists then. On Windows, switched where the file made lies
// elsewhere than beside the ticket (a junction put on the way).
Status create_new_file(const Place& place, const std::string& name, File* file, std::string* err);

// Atomically puts the file named `temp_name` in the place's directory,
// which must be the file `temp_id` tells, in the ticket's place. On
// Windows, which renames nothing over a file that is still open, `ticket`
// is closed first; the file is renamed through a handle of its own, checked
// to be that file, and `ticket` then holds that handle, for
// sync_directory() to make the rename durable.
bool rename_over_ticket(const Place& place, const std::string& temp_name, const FileId& temp_id,
                        File& ticket, std::string* err);

// Removes a temporary file from the place's directory, but only the file
// `temp_id` tells, when given (on Windows, through a handle of its own
// checked to be that file; on POSIX, by its name in the directory's
// handle, the caller having looked). A failure is only returned.
bool remove_temp_file(const Place& place, const std::string& temp_name, const FileId* temp_id,
                      std::string* err);

#ifdef _WIN32
// The command line arrives as UTF-16 and the system takes paths in UTF-16;
// the tool works with UTF-8. utf8_from_wide fails on text that is not valid
// UTF-16 (an unpaired surrogate), which no UTF-8 name can stand for.
bool utf8_from_wide(const wchar_t* text, std::string* utf8);
std::wstring wide_from_utf8(const std::string& text);
#endif

// Writes to standard output or standard error, unbuffered. Pieces go out
// together, without allocating memory.
bool write_stdout(std::string_view bytes, std::string* err);
bool write_stderr(std::string_view bytes, std::string* err);
bool write_stderr(std::initializer_list<std::string_view> pieces, std::string* err);

// Writes `line` to standard error, in one write, only where it can be
// written at once, whole: nothing where that would mean waiting (a pipe
// nobody reads that is full, a socket whose reader stalls), where the
// system cannot tell beforehand, or where it is longer than k_at_once_max.
// Allocates no memory. False when nothing was written.
constexpr std::size_t k_at_once_max = 4096;
bool write_stderr_now(std::string_view line);

// Readies the process for a run. A write past a file-size limit, or to a
// pipe whose reader has gone, fails like any other write instead of ending
// the process. A standard stream that was closed is held on the null
// device, open for reading only, so that writes to it still fail and no
// file the run opens takes its place and receives the status line. Fails
// when that cannot be done: then no ticket may be opened.
bool prepare_process(std::string* err);

// Once hold() is called, and until this object ends, the signals that stop a
// run from outside are held back instead of ending the process, so that a
// change to the ticket is finished or undone first: every signal whose
// default action ends the process but SIGKILL, whoever sends it (on
// Windows: Ctrl+C, Ctrl+Break and the console's close, logoff and
// shutdown). A signal the caller set to ignored stays ignored. pending()
// tells whether one arrived; the destructor lets it take its usual effect.
//
// A signal that reports a fault of the process itself is held only when
// another process sent it: a real fault still ends the process at once.
// hold() blocks them, which costs one system call, for a change that leaves
// nothing behind; hold_and_catch_faults() catches them instead, so that
// remove_on_fault() can remove a temporary file first.
class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void hold();
  void hold_and_catch_faults();
  bool pending() const;
  // Lets a signal held back take its usual effect now, as the destructor
  // does, and holds none back from then on.
  void let_through();

 private:
  // Which signals this object blocked (they were not blocked before), and
  // which fault signals it caught, one bit each by signal number, so that
  // only those are let through or given back again.
  std::uint64_t held_ = 0;
  std::uint64_t caught_ = 0;
  bool holding_ = false;
};

// Until keep_on_fault(), a real fault of the process (not a signal another
// process sent) removes the temporary file `temp_name` in the place's
// directory before the process ends by it.
void remove_on_fault(const Place& place, const std::string& temp_name);
void keep_on_fault();

}  // namespace brimtal
