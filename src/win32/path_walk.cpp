// The walk of a ticket's path on Windows, and the rules by which it follows
// a link: each name of the path is looked at as it is, its reparse point not
// followed, and the owner of every symbolic link and junction on the way is
// judged by what it could write.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "reasons.h"
#include "win32.h"

namespace brimtal {

using win32::fail;
using win32::final_path;
using win32::handle_state;
using win32::k_share_all;
using win32::owner_of;
using win32::Sid;
using win32::sid_bytes;

namespace {

// The user the run runs as.
bool caller(Sid* sid, std::string* err) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return fail(err);
  }
  *sid = sid_bytes(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  return true;
}

bool is_well_known(const Sid& sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(const_cast<char*>(sid.data()), type) != 0;
}

// Whether `user` could write a file that `owner` owns, as far as owners
// tell: the owner itself, and the system and the administrators, who may
// take any file. Whether the file's access rights let anyone else write it
// is not known here: that counts as "could not".
bool could_write(const Sid& user, const Sid& owner) {
  if (user.empty()) return false;  // an owner that could not be read
  return user == owner || is_well_known(user, WinLocalSystemSid) ||
         is_well_known(user, WinBuiltinAdministratorsSid);
}

// How long the part of a full path is that names its root: "C:\",
// "\\server\share\", "\\?\C:\" or "\\?\UNC\server\share\". 0 for a path
// that names no file in a file system: a device (NUL, COM1, a volume, a
// pipe) or anything else in the device namespace.
std::size_t root_length(const std::wstring& full) {
  auto drive = [&](std::size_t at) {
    return full.size() >= at + 3 && std::iswalpha(full[at]) && full[at + 1] == L':' &&
           full[at + 2] == L'\\';
  };
  auto share = [&](std::size_t at) -> std::size_t {
    std::size_t server_end = full.find(L'\\', at);
    if (server_end == std::wstring::npos || server_end == at) return 0;
    std::size_t share_end = full.find(L'\\', server_end + 1);
    if (share_end == std::wstring::npos || share_end == server_end + 1) return 0;
    return share_end + 1;
  };
  if (drive(0)) return 3;
  if (full.compare(0, 4, L"\\\\?\\") == 0) {
    if (drive(4)) return 7;
    if (full.compare(4, 4, L"UNC\\") == 0) return share(8);
    return 0;
  }
  if (full.compare(0, 4, L"\\\\.\\") == 0) return 0;
  if (full.compare(0, 2, L"\\\\") == 0) return share(2);
  return 0;
}

// The owners of the symbolic links and junctions on the way to `full` that
// are not the caller's: each name of the path is looked at as it is, its
// reparse point not followed. A link whose owner cannot be read counts as
// another user's that nobody could write for.
bool link_owners(const std::wstring& full, std::size_t root, const Sid& me,
                 std::vector<Sid>* steering, std::string* err) {
  for (std::size_t end = full.find(L'\\', root);; end = full.find(L'\\', end + 1)) {
    std::wstring prefix = full.substr(0, end);
    auto look = [&](DWORD access) {
      return CreateFileW(prefix.c_str(), access, k_share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    // A name whose access list denies reading its owner is looked at all
    // the same: a link there counts as another user's.
    HANDLE opened = look(FILE_READ_ATTRIBUTES | READ_CONTROL);
    const bool owner_readable = opened != INVALID_HANDLE_VALUE;
    if (!owner_readable) opened = look(FILE_READ_ATTRIBUTES);
    // What cannot be looked at here at all, the open of the ticket reports.
    if (opened == INVALID_HANDLE_VALUE) return true;
    File owned(reinterpret_cast<std::intptr_t>(opened));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag)) {
      return fail(err);
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
         tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
      Sid owner;
      if (!owner_readable || !owner_of(opened, &owner, err)) owner.clear();
      if (owner != me) steering->push_back(owner);
    }
    if (end == std::wstring::npos) return true;
  }
}

// The owner of the directory the file at `final` (a full path) lies in.
bool directory_owner(const std::string& final, Sid* owner, std::string* err) {
  std::string::size_type slash = final.find_last_of("/\\");
  if (slash == std::string::npos) return fail(err);
  HANDLE opened =
      CreateFileW(wide_from_utf8(final.substr(0, slash)).c_str(), READ_CONTROL, k_share_all,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(opened));
  return owner_of(opened, owner, err);
}

}  // namespace

bool open_ticket(const char* path, Place* place, File* file, FileState* state, bool* busy,
                 std::string* err) {
  *busy = false;
  // Devices (NUL, CON, COM1, a volume) and pipes are no tickets, and are
  // never opened: the path must name a file in a file system.
  std::wstring wide = wide_from_utf8(path);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  if (length == 0 || (length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr)) == 0) {
    return fail(err);
  }
  full.resize(length);
  std::size_t root = root_length(full);
  if (root == 0) {
    *err = reason::k_not_regular;
    return false;
  }
  Sid me;
  std::vector<Sid> steering;
  if (!caller(&me, err) || !link_owners(full, root, me, &steering, err)) return false;
  HANDLE opened = CreateFileW(full.c_str(), GENERIC_READ | READ_CONTROL, k_share_all, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  *busy = opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  if (opened == INVALID_HANDLE_VALUE) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(opened));
  // A directory does not open without backup semantics; anything that is
  // not a file on a disk is no ticket.
  FILE_STANDARD_INFO standard{};
  if (GetFileType(opened) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(opened, FileStandardInfo, &standard, sizeof standard) ||
      standard.Directory) {
    *err = reason::k_not_regular;
    return false;
  }
  if (!handle_state(opened, state, err) || !final_path(opened, &place->name, err)) return false;
  // The rules that keep other users from steering a run to a file they
  // could not write themselves, as on POSIX systems.
  Sid owner;
  if ((!steering.empty() || standard.NumberOfLinks > 1) && !owner_of(opened, &owner, err)) {
    return false;
  }
  for (const Sid& link : steering) {
    if (!could_write(link, owner)) {
      *err = reason::k_foreign_link;
      return false;
    }
  }
  if (standard.NumberOfLinks > 1) {
    Sid directory;
    if (!directory_owner(place->name, &directory, err)) return false;
    if (!could_write(directory, owner)) {
      *err = reason::k_foreign_hard_link;
      return false;
    }
  }
  *file = std::move(owned);
  return true;
}

// The owners of links are judged by ownership alone on Windows, where
// open_ticket() keeps none for later.
bool steering_may_replace(const Place&, std::string*) { return true; }

}  // namespace brimtal
