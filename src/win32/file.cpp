// Windows files by handle: closing, reading and writing, their identity,
// state, final path and owner, the open for appending, the syncs, and the
// conversion of names between UTF-8 and UTF-16.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"
#include "reasons.h"
#include "win32.h"

namespace brimtal {

using win32::at;
using win32::beside;
using win32::fail;
using win32::failed;
using win32::final_path;
using win32::handle;
using win32::handle_state;
using win32::k_max_transfer;
using win32::k_share_all;
using win32::message;
using win32::open_existing;
using win32::owner_of;
using win32::Sid;
using win32::write_handle;

namespace win32 {

// The system's message for an error code, without its line end.
std::string message(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text itself and stores its
  // address in `text`, hence the cast of a pointer to a pointer.
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (length > 0 && text != nullptr && utf8_from_wide(text, &result)) {
    // System messages end in a full stop and a line end: "Access is denied.\r\n" becomes "Access
    // is denied", fit to stand inside a longer line.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.')) {
      result.pop_back();
    }
  }
  // Reached with a null pointer when no message was found, which LocalFree accepts.
  LocalFree(text);
  if (result.empty()) result = "error " + std::to_string(code);
  return result;
}

// To be called straight after the call that failed, since another system call in between may
// replace the thread's last error. The result is false on every path, so that callers can write
// `return fail(err)`.
bool fail(std::string* err) {
  *err = message(GetLastError());
  return false;
}

HANDLE open_existing(const std::string& path, DWORD access) {
  return CreateFileW(wide_from_utf8(path).c_str(), access, k_share_all, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes until nothing is left; empty input succeeds without a call to the system. `total` may be
// null; otherwise it is added to, not set, and after a failure it still counts the chunks that
// went out before.
bool write_handle(HANDLE to, std::string_view bytes, std::string* err, std::uint64_t* total) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // The sizes are compared before the cast: 4 GiB cast straight to a DWORD would become 0, and
    // the loop would never advance.
    DWORD chunk = static_cast<DWORD>(bytes.size() < k_max_transfer ? bytes.size() : k_max_transfer);
    if (!WriteFile(to, bytes.data(), chunk, &written, nullptr)) return fail(err);
    bytes.remove_prefix(written);
    if (total != nullptr) *total += written;
  }
  return true;
}

// Puts `name` in the folder of `place`: "new" beside "C:\a\old" gives "C:\a\new". The slash is
// kept, so a file in a root stays in "C:\" and does not slip to "C:", the drive's current folder.
std::string beside(const Place& place, const std::string& name) {
  // The place's own name already carries its folder, which would otherwise be put in front twice.
  if (name == place.name) return name;
  std::string::size_type slash = place.name.find_last_of("/\\");
  return slash == std::string::npos ? name : place.name.substr(0, slash + 1) + name;
}

}  // namespace win32

namespace {

// Widened before the shift, as shifting a 32-bit value by 32 is undefined: high 1 and low 2 give
// 4294967298.
std::uint64_t join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

}  // namespace

// Two queries are needed, because the first gives identity and size but no change time. `state` is
// written only after both have succeeded.
bool win32::handle_state(HANDLE file, FileState* state, std::string* err) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times)) {
    return fail(err);
  }
  state->id = FileId{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow)};
  state->size = join(info.nFileSizeHigh, info.nFileSizeLow);
  // In 100 ns steps: the last write, and the last change of the file's
  // attributes or access rights as well as of its bytes.
  state->modified_ns = times.LastWriteTime.QuadPart * 100;
  state->changed_ns = times.ChangeTime.QuadPart * 100;
  return true;
}

// The first call measures, the second converts. With flags 0, malformed UTF-8 does not fail but
// turns into replacement characters. Empty text returns early, since the system call refuses a
// length of 0.
std::wstring wide_from_utf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                      length);
  return result;
}

// Strict where wide_from_utf8() is lenient: an unpaired surrogate makes it fail, so a name is
// never silently changed into another. `text` must end in a null.
bool utf8_from_wide(const wchar_t* text, std::string* utf8) {
  utf8->clear();
  if (*text == L'\0') return true;
  int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  // The length includes the terminator, because -1 was passed for the input's: "ab" gives 3, and
  // the string gets 2. The second call writes its null onto the string's own terminator.
  if (length <= 1) return false;
  utf8->assign(static_cast<std::size_t>(length - 1), '\0');
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8->data(), length, nullptr,
                             nullptr) == length;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = other.release();
  }
  return *this;
}

// A failed close goes unnoticed here; where it matters, close() has to be called first, as
// truncate_to() does.
File::~File() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// The handle is released before the result of closing it is known, so the destructor does not
// close it a second time even after a failure. Closing a file that is not open succeeds.
bool File::close(std::string* err) {
  if (!is_open()) return true;
  if (!CloseHandle(reinterpret_cast<HANDLE>(release()))) return fail(err);
  return true;
}

bool win32::final_wide(HANDLE opened, std::wstring* path, std::string* err) {
  path->assign(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(opened, path->data(), static_cast<DWORD>(path->size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return fail(err);
    // On success the length leaves out the terminator; when the buffer is too small it includes
    // it. A path of 300 characters first gives 301, the buffer grows to that, and the next call
    // gives 300. It loops because a rename in between can lengthen the path again.
    if (length < path->size()) {
      path->resize(length);
      return true;
    }
    path->resize(length);
  }
}

bool win32::utf8_path(const std::wstring& wide, std::string* path, std::string* err) {
  if (!utf8_from_wide(wide.c_str(), path)) {
    *err = reason::k_final_path_not_utf16;
    return false;
  }
  return true;
}

bool win32::final_path(HANDLE opened, std::string* path, std::string* err) {
  std::wstring name;
  return final_wide(opened, &name, err) && utf8_path(name, path, err);
}

bool win32::owner_of(HANDLE file, Sid* owner, std::string* err) {
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD result = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr,
                                 nullptr, nullptr, &descriptor);
  // GetSecurityInfo returns its error code instead of setting the last error, so fail() would
  // report the wrong one.
  if (result != ERROR_SUCCESS) {
    *err = message(result);
    return false;
  }
  *owner = win32::sid_bytes(sid);
  // `sid` points into the descriptor, which therefore may be freed only after the SID's bytes have
  // been read.
  LocalFree(descriptor);
  return true;
}

// Reading a file's attributes needs no right to its bytes.
bool name_state(const Place& place, const std::string& name, FileState* state, std::string* err) {
  // A link is opened itself, not what it leads to, and backup semantics let a directory open too.
  HANDLE opened = CreateFileW(wide_from_utf8(beside(place, name)).c_str(), FILE_READ_ATTRIBUTES,
                              k_share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(opened));
  return handle_state(opened, state, err);
}

bool file_state(const File& file, FileState* state, std::string* err) {
  return handle_state(handle(file), state, err);
}

Status open_for_appending(const Place& place, File* file, std::string* err) {
  // Appending access only: every write lands at the end of the file,
  // whatever another program wrote meanwhile.
  HANDLE opened = open_existing(place.name, GENERIC_READ | FILE_APPEND_DATA);
  if (opened == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION ? Status::busy : failed(err);
  }
  *file = File(reinterpret_cast<std::intptr_t>(opened));
  return Status::done;
}

bool name_exists(const char* path) {
  if (GetFileAttributesW(wide_from_utf8(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

// Windows has no overlay whose copy-up an open for writing would start.
bool opened_for_writing_moves_change_time(const File&) { return false; }

// Brings out an error that closing reports while `file` itself stays open: only the duplicate is
// closed.
bool close_duplicate(const File& file, std::string* err) {
  HANDLE process = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(process, handle(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(err);
  }
  if (!CloseHandle(copy)) return fail(err);
  return true;
}

std::ptrdiff_t read_some_at(const File& file, std::uint64_t offset, char* data, std::size_t size,
                            std::string* err) {
  OVERLAPPED where = at(offset);
  DWORD read = 0;
  DWORD chunk = static_cast<DWORD>(size < k_max_transfer ? size : k_max_transfer);
  if (!ReadFile(handle(file), data, chunk, &read, &where)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    fail(err);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(read);
}

bool write_all(const File& file, std::string_view bytes, std::string* err, std::uint64_t* written) {
  return write_handle(handle(file), bytes, err, written);
}

// Two separate writes: if the second fails, the first is already in the file, and in appending
// mode another program's bytes may land between them.
bool write_all(const File& file, std::string_view first, std::string_view second,
               std::string* err) {
  return write_handle(handle(file), first, err) && write_handle(handle(file), second, err);
}

bool truncate_to(const File& file, std::uint64_t size, std::string* err) {
  // The ticket is open for appending only, which cannot cut it: a handle
  // that may write anywhere is taken for the cut alone.
  HANDLE writing = ReOpenFile(handle(file), GENERIC_WRITE, k_share_all, 0);
  if (writing == INVALID_HANDLE_VALUE) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(writing));
  FILE_END_OF_FILE_INFO end{};
  // The size is set directly, without regard to the file's position; one larger than the file
  // would lengthen it.
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(writing, FileEndOfFileInfo, &end, sizeof end)) {
    return fail(err);
  }
  // Closed explicitly so that an error on closing is reported too.
  return owned.close(err);
}

bool sync(const File& file, std::string* err) {
  if (!FlushFileBuffers(handle(file))) return fail(err);
  return true;
}

// Windows starts no writing out without waiting for it: FlushFileBuffers
// does all of it at the sync.
bool start_writeback(const File&, std::uint64_t, std::uint64_t, std::string*) { return true; }

// The same full flush as sync(), so it is no cheaper here.
bool sync_data(const File& file, std::string* err) { return sync(file, err); }

}  // namespace brimtal
