// Windows implementation of the platform services. Paths are UTF-8 inside
// the tool and UTF-16 at the system's interface; files are opened with full
// sharing, so the append coexists with the open scan of the same ticket.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <atomic>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform.h"
#include "reasons.h"
#include "win32.h"

namespace brimtal {
namespace win32 {

// The system's message for an error code, without its line end.
std::string message(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (length > 0 && text != nullptr && utf8_from_wide(text, &result)) {
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.')) {
      result.pop_back();
    }
  }
  LocalFree(text);
  if (result.empty()) result = "error " + std::to_string(code);
  return result;
}

bool fail(std::string* err) {
  *err = message(GetLastError());
  return false;
}

}  // namespace win32

using win32::fail;
using win32::final_path;
using win32::handle;
using win32::handle_state;
using win32::k_share_all;
using win32::message;
using win32::owner_of;
using win32::Sid;

namespace {

// The largest single read or write; ReadFile and WriteFile take a DWORD.
constexpr std::size_t k_max_transfer = 1u << 30;

HANDLE open_existing(const std::string& path, DWORD access) {
  return CreateFileW(wide_from_utf8(path).c_str(), access, k_share_all, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::uint64_t join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

}  // namespace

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

namespace {

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

bool write_handle(HANDLE to, std::string_view bytes, std::string* err,
                  std::uint64_t* total = nullptr) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(bytes.size() < k_max_transfer ? bytes.size() : k_max_transfer);
    if (!WriteFile(to, bytes.data(), chunk, &written, nullptr)) return fail(err);
    bytes.remove_prefix(written);
    if (total != nullptr) *total += written;
  }
  return true;
}

std::atomic<bool> stop_requested{false};

BOOL WINAPI hold_stop(DWORD event) {
  stop_requested = true;
  // On close, logoff and shutdown the process ends as soon as this returns:
  // it waits instead, until the run has removed its temporary file and ends
  // the process itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(INFINITE);
  }
  return TRUE;  // handled: the run ends once its temporary file is gone
}

}  // namespace

std::wstring wide_from_utf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                      length);
  return result;
}

bool utf8_from_wide(const wchar_t* text, std::string* utf8) {
  utf8->clear();
  if (*text == L'\0') return true;
  int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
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

File::~File() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

bool File::close(std::string* err) {
  if (!is_open()) return true;
  if (!CloseHandle(reinterpret_cast<HANDLE>(release()))) return fail(err);
  return true;
}

bool win32::final_path(HANDLE opened, std::string* path, std::string* err) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(opened, name.data(), static_cast<DWORD>(name.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return fail(err);
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length);
  }
  if (!utf8_from_wide(name.c_str(), path)) {
    *err = "the ticket's final path is not valid UTF-16";
    return false;
  }
  return true;
}

bool win32::owner_of(HANDLE file, Sid* owner, std::string* err) {
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD result = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr,
                                 nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    *err = message(result);
    return false;
  }
  *owner = win32::sid_bytes(sid);
  LocalFree(descriptor);
  return true;
}

namespace {

// The full path of `name` in the directory the place's name lies in.
std::string beside(const Place& place, const std::string& name) {
  if (name == place.name) return name;
  std::string::size_type slash = place.name.find_last_of("/\\");
  return slash == std::string::npos ? name : place.name.substr(0, slash + 1) + name;
}

}  // namespace

// Reading a file's attributes needs no right to its bytes.
bool name_state(const Place& place, const std::string& name, FileState* state, std::string* err) {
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

bool open_for_appending(const Place& place, File* file, bool* busy, std::string* err) {
  // Appending access only: every write lands at the end of the file,
  // whatever another program wrote meanwhile.
  HANDLE opened = open_existing(place.name, GENERIC_READ | FILE_APPEND_DATA);
  *busy = opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  if (opened == INVALID_HANDLE_VALUE) return fail(err);
  *file = File(reinterpret_cast<std::intptr_t>(opened));
  return true;
}

bool lock_exclusive(const File& file, std::chrono::milliseconds wait, bool* locked,
                    bool* needs_write_access, std::string* err) {
  *needs_write_access = false;
  // A lock on Windows keeps everyone else from the bytes it covers, so it
  // covers one byte far past the end of any ticket: other programs read
  // and write the ticket as before, and only a second run waits. A blocked
  // LockFileEx has no time limit on a handle that is not overlapped, as
  // the ticket's is not: the wait tries again, every few milliseconds.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  DWORD pause = 1;
  for (;;) {
    OVERLAPPED where = at(0x7fffffffffffffffull - 1);
    *locked = LockFileEx(handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &where) != 0;
    if (*locked) return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return fail(err);
    if (GetTickCount64() >= deadline) return true;
    Sleep(pause);
    pause = pause < 16 ? pause * 2 : 16;
  }
}

// Windows has no overlay whose copy-up an open for writing would start.
bool opened_for_writing_moves_change_time(const File&) { return false; }

// No attribute of a directory or a file on Windows forbids a rename that the
// access control lists allow.
bool can_replace(const File&, const File&, std::string*) { return true; }

bool close_duplicate(const File& file, std::string* err) {
  HANDLE process = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(process, handle(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(err);
  }
  if (!CloseHandle(copy)) return fail(err);
  return true;
}

std::ptrdiff_t read_some(const File& file, char* data, std::size_t size, std::string* err) {
  DWORD read = 0;
  DWORD chunk = static_cast<DWORD>(size < k_max_transfer ? size : k_max_transfer);
  if (!ReadFile(handle(file), data, chunk, &read, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    fail(err);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(read);
}

bool rewind(const File& file, std::string* err) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle(file), start, nullptr, FILE_BEGIN)) return fail(err);
  return true;
}

bool read_at(const File& file, std::uint64_t offset, char* data, std::size_t size,
             std::string* err) {
  while (size > 0) {
    OVERLAPPED where = at(offset);
    DWORD read = 0;
    DWORD chunk = static_cast<DWORD>(size < k_max_transfer ? size : k_max_transfer);
    if (!ReadFile(handle(file), data, chunk, &read, &where) && GetLastError() != ERROR_HANDLE_EOF) {
      return fail(err);
    }
    if (read == 0) {
      *err = "file shrank while being read";
      return false;
    }
    data += read;
    size -= read;
    offset += read;
  }
  return true;
}

bool write_all(const File& file, std::string_view bytes, std::string* err, std::uint64_t* written) {
  return write_handle(handle(file), bytes, err, written);
}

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
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(writing, FileEndOfFileInfo, &end, sizeof end)) {
    return fail(err);
  }
  return owned.close(err);
}

bool sync(const File& file, std::string* err) {
  if (!FlushFileBuffers(handle(file))) return fail(err);
  return true;
}

bool sync_data(const File& file, std::string* err) { return sync(file, err); }

// MOVEFILE_WRITE_THROUGH makes the rename itself durable: nothing to take.
bool prepare_directory_sync(const Place&, File*, std::string*) { return true; }

// A rename through a handle is made durable by flushing that handle, as
// MoveFileEx's MOVEFILE_WRITE_THROUGH does.
bool sync_directory(const File&, const File& on_it, std::string* err) {
  if (on_it.is_open() && !FlushFileBuffers(handle(on_it))) return fail(err);
  return true;
}

namespace {

// Switches on the privilege to give a file to any owner, where the process
// has it (an administrator's does); a process without it is left as it is.
void enable_restore_privilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
  File owned(reinterpret_cast<std::intptr_t>(token));
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
}

}  // namespace

bool copy_metadata(const File& from, const File& to, std::string* err) {
  // The ticket's attributes, but not read-only: a read-only ticket cannot
  // be replaced anyway, and a read-only temporary file could not be removed
  // after the failed replacement.
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(handle(from), FileBasicInfo, &info, sizeof info)) {
    return fail(err);
  }
  FILE_BASIC_INFO attributes{};  // zero times: left as they are
  attributes.FileAttributes = info.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                     FILE_ATTRIBUTE_ARCHIVE);
  if (attributes.FileAttributes == 0) attributes.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handle(to), FileBasicInfo, &attributes, sizeof attributes)) {
    return fail(err);
  }
  // The ticket's owner: when the new file cannot have it, it must not take
  // the ticket's place. Giving a file to another user takes the restore
  // privilege, which an administrator has but must switch on.
  Sid owner, now;
  if (!owner_of(handle(from), &owner, err) || !owner_of(handle(to), &now, err)) return false;
  if (owner != now) {
    enable_restore_privilege();
    HANDLE owning = ReOpenFile(handle(to), WRITE_OWNER, k_share_all, 0);
    DWORD result =
        owning == INVALID_HANDLE_VALUE
            ? GetLastError()
            : SetSecurityInfo(owning, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              const_cast<char*>(owner.data()), nullptr, nullptr, nullptr);
    if (owning != INVALID_HANDLE_VALUE) CloseHandle(owning);
    if (result != ERROR_SUCCESS) {
      *err = "cannot give the new ticket the ticket's owner: " + message(result);
      return false;
    }
  }
  // The ticket's access rights, in place of those the directory gave the
  // new file.
  DWORD needed = 0;
  GetKernelObjectSecurity(handle(from), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return fail(err);
  std::string descriptor(needed, '\0');
  if (!GetKernelObjectSecurity(handle(from), DACL_SECURITY_INFORMATION, descriptor.data(), needed,
                               &needed) ||
      !SetKernelObjectSecurity(handle(to), DACL_SECURITY_INFORMATION, descriptor.data())) {
    std::string reason;
    fail(&reason);
    *err = "cannot give the new ticket the access control list: " + reason;
    return false;
  }
  return true;
}

bool system_random(unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    unsigned int random = 0;
    if (rand_s(&random) != 0) return false;
    bytes[i] = static_cast<unsigned char>(random);
  }
  return true;
}

bool create_new_file(const Place& place, const std::string& name, File* file, bool* exists,
                     std::string* err) {
  const std::string path = beside(place, name);
  HANDLE created = CreateFileW(wide_from_utf8(path).c_str(),
                               GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE, 0,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  *exists = created == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
  if (created == INVALID_HANDLE_VALUE) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(created));
  // The path is resolved by name again: the file made must lie beside the
  // ticket, not where a junction put in on the way since led. One made
  // elsewhere is removed through its own handle.
  std::string made;
  if (!final_path(created, &made, err)) return false;
  if (made != path) {
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(created, FileDispositionInfo, &remove, sizeof remove);
    *err = reason::k_switched;
    return false;
  }
  *file = std::move(owned);
  return true;
}

namespace {

// Opens the temporary file named `temp_name` again, with the right to
// rename or delete it, and checks that it is the file `temp_id` tells.
bool open_temp_file(const Place& place, const std::string& temp_name, const FileId& temp_id,
                    DWORD access, File* file, std::string* err) {
  HANDLE opened = CreateFileW(wide_from_utf8(beside(place, temp_name)).c_str(), access, k_share_all,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(opened));
  FileState state;
  if (!handle_state(opened, &state, err)) return false;
  if (state.id != temp_id) {
    *err = reason::k_temp_replaced;
    return false;
  }
  *file = std::move(owned);
  return true;
}

}  // namespace

bool rename_over_ticket(const Place& place, const std::string& temp_name, const FileId& temp_id,
                        File& ticket, std::string* err) {
  // Windows renames nothing over a file that is still open. The ticket was
  // only read since the scan, so closing it cannot lose anything; its lock
  // ends with it.
  std::string ignored;
  ticket.close(&ignored);
  // The file renamed is the one checked, through its own handle; what
  // MoveFileEx would resolve by name again.
  File temp;
  if (!open_temp_file(place, temp_name, temp_id, DELETE | GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                      &temp, err)) {
    return false;
  }
  std::wstring target = wide_from_utf8(place.name);
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, target.data(), name_bytes);
  if (!SetFileInformationByHandle(handle(temp), FileRenameInfo, rename,
                                  static_cast<DWORD>(buffer.size()))) {
    return fail(err);
  }
  // Kept for sync_directory(), but without the right to delete it, which
  // would keep other programs that do not share that right from opening the
  // new ticket until the run ends.
  HANDLE kept = ReOpenFile(handle(temp), GENERIC_WRITE, k_share_all, 0);
  ticket =
      kept != INVALID_HANDLE_VALUE ? File(reinterpret_cast<std::intptr_t>(kept)) : std::move(temp);
  return true;
}

bool remove_temp_file(const Place& place, const std::string& temp_name, const FileId* temp_id,
                      std::string* err) {
  if (temp_id == nullptr) {
    if (!DeleteFileW(wide_from_utf8(beside(place, temp_name)).c_str())) return fail(err);
    return true;
  }
  File temp;
  if (!open_temp_file(place, temp_name, *temp_id, DELETE | FILE_READ_ATTRIBUTES, &temp, err)) {
    return false;
  }
  FILE_DISPOSITION_INFO remove{TRUE};
  if (!SetFileInformationByHandle(handle(temp), FileDispositionInfo, &remove, sizeof remove)) {
    return fail(err);
  }
  return true;
}

// Bytes go out unchanged, whatever the console: the line ends are already
// CR LF, and a text mode would make them CR CR LF.
bool write_stdout(std::string_view bytes, std::string* err) {
  return write_handle(GetStdHandle(STD_OUTPUT_HANDLE), bytes, err);
}

bool write_stderr(std::string_view bytes, std::string* err) {
  return write_handle(GetStdHandle(STD_ERROR_HANDLE), bytes, err);
}

bool write_stderr(std::initializer_list<std::string_view> pieces, std::string* err) {
  for (std::string_view piece : pieces) {
    if (!write_stderr(piece, err)) return false;
  }
  return true;
}

// Faults end the process through the system's own error handling; the
// temporary file is not removed then.
void remove_on_fault(const Place&, const std::string&) {}
void keep_on_fault() {}

bool prepare_process(std::string*) {
  // A standard handle that was closed, but whose number the process was
  // given all the same, could be given to the ticket when it is opened, and
  // the status line written into it: such a handle is set aside before
  // anything is opened, so that writes to it fail.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE standard = GetStdHandle(which);
    DWORD flags = 0;
    if (standard != nullptr && standard != INVALID_HANDLE_VALUE &&
        !GetHandleInformation(standard, &flags)) {
      SetStdHandle(which, INVALID_HANDLE_VALUE);
    }
  }
  return true;
}

// Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown are held
// back while a temporary file exists; the run polls pending() and, once the
// file is removed, ends as an interrupted program does.
void StopSignals::hold() {
  if (held_ != 0) return;
  stop_requested = false;
  if (SetConsoleCtrlHandler(hold_stop, TRUE)) held_ = 1;
}

// Windows reports no fault by a signal another process could send.
void StopSignals::hold_and_catch_faults() { hold(); }

StopSignals::~StopSignals() {
  if (held_ == 0) return;
  if (stop_requested) ExitProcess(STATUS_CONTROL_C_EXIT);
  SetConsoleCtrlHandler(hold_stop, FALSE);
}

bool StopSignals::pending() const { return stop_requested; }

}  // namespace brimtal
