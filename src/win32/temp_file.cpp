// The temporary file beside a ticket: its creation where it was checked to
// lie, the rename over the ticket and its removal through handles checked
// to be it, and the flush that makes the rename durable.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "reasons.h"
#include "win32.h"

namespace brimtal {

using win32::beside;
using win32::fail;
using win32::failed;
using win32::final_path;
using win32::handle;
using win32::handle_state;
using win32::k_share_all;

// No attribute of a directory or a file on Windows forbids a rename that the
// access control lists allow.
bool can_replace(const File&, const File&, std::string*) { return true; }

// Windows has no attribute that forbids every change to a file: a read-only
// one says so itself when it is opened for writing.
bool is_immutable(const File&) { return false; }

// MOVEFILE_WRITE_THROUGH makes the rename itself durable: nothing to take.
bool prepare_directory_sync(const Place&, File*, std::string*) { return true; }

// A rename through a handle is made durable by flushing that handle, as
// MoveFileEx's MOVEFILE_WRITE_THROUGH does.
bool sync_directory(const File&, const File& on_it, std::string* err) {
  if (on_it.is_open() && !FlushFileBuffers(handle(on_it))) return fail(err);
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

Status create_new_file(const Place& place, const std::string& name, File* file, std::string* err) {
  const std::string path = beside(place, name);
  HANDLE created = CreateFileW(wide_from_utf8(path).c_str(),
                               GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE, 0,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (created == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_EXISTS ? Status::exists : failed(err);
  }
  File owned(reinterpret_cast<std::intptr_t>(created));
  // The path is resolved by name again: the file made must lie beside the
  // ticket, not where a junction put in on the way since led. One made
  // elsewhere, or whose place cannot be told, is removed through its own
  // handle.
  std::string made;
  const bool told = final_path(created, &made, err);
  if (!told || made != path) {
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(created, FileDispositionInfo, &remove, sizeof remove);
    return told ? Status::switched : Status::failed;
  }
  *file = std::move(owned);
  return Status::done;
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

}  // namespace brimtal
