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
#include <winioctl.h>

#include <cwctype>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"
#include "reasons.h"
#include "win32.h"

namespace brimtal {

using win32::fail;
using win32::failed;
using win32::final_wide;
using win32::handle_state;
using win32::k_share_all;
using win32::owner_of;
using win32::reparse_target;
using win32::root_length;
using win32::Sid;
using win32::sid_bytes;
using win32::split_target;
using win32::utf8_path;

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

// The data a symbolic link's or a junction's reparse point holds, as
// FSCTL_GET_REPARSE_POINT gives it: a tag, a length and two reserved bytes;
// the offset and length (in bytes) of the name the system substitutes and
// of the name it prints, each a WORD; for a symbolic link only, its flags;
// then the names.
constexpr std::size_t k_reparse_header = 8;
constexpr DWORD k_relative = 1;  // SYMLINK_FLAG_RELATIVE

WORD word_at(std::string_view data, std::size_t at) {
  return static_cast<WORD>(static_cast<unsigned char>(data[at]) |
                           static_cast<unsigned char>(data[at + 1]) << 8);
}

}  // namespace

std::size_t win32::root_length(const std::wstring& full) {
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
    // A volume by its name, as a junction to a volume's root gives it.
    if (full.compare(4, 7, L"Volume{") == 0) {
      std::size_t end = full.find(L"}\\", 11);
      return end == std::wstring::npos ? 0 : end + 2;
    }
    return 0;
  }
  if (full.compare(0, 4, L"\\\\.\\") == 0) return 0;
  if (full.compare(0, 2, L"\\\\") == 0) return share(2);
  return 0;
}

bool win32::reparse_target(std::string_view data, std::wstring* target, bool* relative) {
  if (data.size() < k_reparse_header + 8) return false;
  const DWORD tag = static_cast<DWORD>(word_at(data, 0)) | static_cast<DWORD>(word_at(data, 2))
                                                               << 16;
  std::size_t names = k_reparse_header + 8;
  *relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    if (data.size() < names + 4) return false;
    *relative = (word_at(data, names) & k_relative) != 0;
    names += 4;
  } else if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return false;
  }
  const std::size_t offset = word_at(data, k_reparse_header);
  const std::size_t length = word_at(data, k_reparse_header + 2);
  if (length % 2 != 0 || names + offset + length > data.size()) return false;
  target->clear();
  for (std::size_t at = names + offset; at < names + offset + length; at += 2) {
    target->push_back(static_cast<wchar_t>(word_at(data, at)));
  }
  return !target->empty();
}

bool win32::split_target(const std::wstring& target, bool relative, std::wstring* root,
                         std::vector<std::wstring>* names) {
  // The system's own form of a full path, \??\, is \\?\ to a program.
  std::wstring path = target;
  if (!relative && path.compare(0, 4, L"\\??\\") == 0) path.replace(0, 4, L"\\\\?\\");
  std::size_t from = 0;
  root->clear();
  if (!relative) {
    from = root_length(path);
    if (from == 0) return false;
    root->assign(path, 0, from);
  } else if (!path.empty() && path[0] == L'\\') {
    *root = L"\\";  // from the root of the link's own volume
  }
  names->clear();
  while (from < path.size()) {
    std::size_t end = path.find(L'\\', from);
    if (end == std::wstring::npos) end = path.size();
    if (end > from) names->push_back(path.substr(from, end - from));
    from = end + 1;
  }
  return true;
}

namespace {

// The most links a path is followed through, over the whole of it, as the
// system follows at most so many.
constexpr int k_link_max = 63;

// A name on the way, looked at as it is, its reparse point not followed.
// `owner_readable` tells whether the handle may read its owner: one whose
// access list denies that is looked at with its attributes alone.
HANDLE look_at(const std::wstring& path, bool* owner_readable) {
  auto look = [&](DWORD access) {
    return CreateFileW(path.c_str(), access, k_share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE opened = look(FILE_READ_ATTRIBUTES | READ_CONTROL);
  *owner_readable = opened != INVALID_HANDLE_VALUE;
  if (!*owner_readable) opened = look(FILE_READ_ATTRIBUTES);
  return opened;
}

// A folder's final path in one form: a root with its backslash, any other
// folder without one.
std::wstring folder_form(std::wstring path) {
  if (!path.empty() && path.back() != L'\\' && root_length(path + L'\\') == path.size() + 1) {
    path += L'\\';
  }
  if (path.size() > 1 && path.back() == L'\\' && root_length(path) != path.size()) path.pop_back();
  return path;
}

// The folder that `path`, a final path, lies in; a root for a root.
std::wstring folder_of(const std::wstring& path) {
  const std::size_t root = root_length(path);
  std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash < root) slash = root;
  return folder_form(path.substr(0, slash));
}

std::wstring joined(const std::wstring& folder, const std::wstring& name) {
  return folder.back() == L'\\' ? folder + name : folder + L'\\' + name;
}

// The final path of the root `root` names: where a substituted or mapped
// drive leads, for one.
bool enter_root(const std::wstring& root, std::wstring* walked, std::string* err) {
  bool owner_readable = false;
  HANDLE opened = look_at(root, &owner_readable);
  if (opened == INVALID_HANDLE_VALUE) return fail(err);
  File owned(reinterpret_cast<std::intptr_t>(opened));
  if (!final_wide(opened, walked, err)) return false;
  *walked = folder_form(*walked);
  return true;
}

// Walks `full`, a full path, one name at a time from its root, each name
// looked at as it is, its reparse point not followed: a symbolic link's or
// a junction's owner is kept in `steering` where it is not `me`, and its
// target walked the same way, name by name. Every other name must lie in
// the folder the walk is in: where the system resolves it elsewhere (a link
// put on the way since the walk looked at it, or a link the walk cannot
// read), the walk is switched. Gives the final path of what the path leads
// to. A name that cannot be looked at counts as another user's link.
Status walk(const std::wstring& full, const Sid& me, std::wstring* walked,
            std::vector<Sid>* steering, std::string* err) {
  std::wstring root;
  std::vector<std::wstring> first;
  if (!split_target(full, false, &root, &first) || !enter_root(root, walked, err)) {
    return Status::failed;
  }
  std::deque<std::wstring> names(first.begin(), first.end());
  int links = 0;
  while (!names.empty()) {
    const std::wstring name = names.front();
    names.pop_front();
    if (name == L".") continue;
    if (name == L"..") {
      *walked = folder_of(*walked);
      continue;
    }
    bool owner_readable = false;
    HANDLE opened = look_at(joined(*walked, name), &owner_readable);
    if (opened == INVALID_HANDLE_VALUE) {
      DWORD why = GetLastError();
      if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) {
        fail(err);
        return Status::missing;
      }
      *err = reason::k_unseen_name;
      return Status::failed;
    }
    File owned(reinterpret_cast<std::intptr_t>(opened));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &tag, sizeof tag)) {
      return failed(err);
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
         tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
      if (++links > k_link_max) {
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return failed(err);
      }
      Sid owner;
      if (!owner_readable || !owner_of(opened, &owner, err)) owner.clear();
      if (owner != me) steering->push_back(owner);
      std::string data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
      DWORD size = 0;
      if (!DeviceIoControl(opened, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                           static_cast<DWORD>(data.size()), &size, nullptr)) {
        return failed(err);
      }
      std::wstring target;
      std::wstring target_root;
      std::vector<std::wstring> target_names;
      bool relative = false;
      if (!reparse_target({data.data(), size}, &target, &relative) ||
          !split_target(target, relative, &target_root, &target_names)) {
        *err = reason::k_unseen_name;
        return Status::failed;
      }
      if (target_root == L"\\") {
        walked->resize(root_length(*walked));
      } else if (!target_root.empty() && !enter_root(target_root, walked, err)) {
        return Status::failed;
      }
      names.insert(names.begin(), target_names.begin(), target_names.end());
      continue;
    }
    std::wstring here;
    if (!final_wide(opened, &here, err)) return Status::failed;
    if (folder_of(here) != *walked) return Status::switched;
    *walked = folder_form(here);
  }
  return Status::done;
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

namespace {

// What a file reached by a walk must allow the users who could have steered
// it: a ticket, that they could write it; a file read beside it, that they
// could read it. On Windows both are judged by ownership (could_write).
struct Rules {
  std::string_view foreign_link;
  std::string_view foreign_hard_link;
};
constexpr Rules k_ticket_rules{reason::k_foreign_link, reason::k_foreign_hard_link};
constexpr Rules k_beside_rules{reason::k_foreign_link_unreadable,
                               reason::k_foreign_hard_link_unreadable};

// Opens the file at `full`, a full path, for reading, walked name by name,
// and checks it by `rules` for the owners of the links on the way and in
// `steering` (those that led to it before).
Status open_walked(const std::wstring& full, std::vector<Sid> steering, const Rules& rules,
                   Place* place, File* file, FileState* state, std::string* err) {
  Sid me;
  std::wstring walked;
  if (!caller(&me, err)) return Status::failed;
  if (Status walked_to = walk(full, me, &walked, &steering, err); walked_to != Status::done) {
    return walked_to;
  }
  HANDLE opened = CreateFileW(full.c_str(), GENERIC_READ | READ_CONTROL, k_share_all, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why == ERROR_SHARING_VIOLATION) return Status::busy;
    if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) {
      fail(err);
      return Status::missing;
    }
    return failed(err);
  }
  File owned(reinterpret_cast<std::intptr_t>(opened));
  // A directory does not open without backup semantics; anything that is
  // not a file on a disk is no ticket.
  FILE_STANDARD_INFO standard{};
  if (GetFileType(opened) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(opened, FileStandardInfo, &standard, sizeof standard) ||
      standard.Directory) {
    *err = reason::k_not_regular;
    return Status::failed;
  }
  // The path is resolved by name again: what was opened must be what the
  // walk looked at, not what a junction put on the way since leads to.
  std::wstring opened_path;
  if (!handle_state(opened, state, err) || !final_wide(opened, &opened_path, err)) {
    return Status::failed;
  }
  if (opened_path != walked) return Status::switched;
  if (!utf8_path(walked, &place->name, err)) return Status::failed;
  // The rules that keep other users from steering a run to a file they
  // could not write or read themselves, as on POSIX systems.
  Sid owner;
  if ((!steering.empty() || standard.NumberOfLinks > 1) && !owner_of(opened, &owner, err)) {
    return Status::failed;
  }
  for (const Sid& link : steering) {
    if (!could_write(link, owner)) {
      *err = rules.foreign_link;
      return Status::failed;
    }
  }
  if (standard.NumberOfLinks > 1) {
    Sid directory;
    if (!directory_owner(place->name, &directory, err)) return Status::failed;
    if (!could_write(directory, owner)) {
      *err = rules.foreign_hard_link;
      return Status::failed;
    }
  }
  place->steering_sids = std::move(steering);
  *file = std::move(owned);
  return Status::done;
}

}  // namespace

Status open_ticket(const char* path, Place* place, File* file, FileState* state, std::string* err) {
  // Devices (NUL, CON, COM1, a volume) and pipes are no tickets, and are
  // never opened: the path must name a file in a file system.
  std::wstring wide = wide_from_utf8(path);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  if (length == 0 || (length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr)) == 0) {
    return failed(err);
  }
  full.resize(length);
  if (root_length(full) == 0) {
    *err = reason::k_not_regular;
    return Status::failed;
  }
  return open_walked(full, {}, k_ticket_rules, place, file, state, err);
}

Status open_beside(const Place& ticket, const std::string& name, File* file, FileState* state,
                   std::string* err) {
  Place place;
  return open_walked(joined(folder_of(wide_from_utf8(ticket.name)), wide_from_utf8(name)),
                     ticket.steering_sids, k_beside_rules, &place, file, state, err);
}

bool for_each_name(const Place& place, const std::function<void(std::string_view)>& visit,
                   std::string* err) {
  WIN32_FIND_DATAW entry;
  HANDLE listing = FindFirstFileExW(joined(folder_of(wide_from_utf8(place.name)), L"*").c_str(),
                                    FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return fail(err);
  do {
    // A name that is no valid UTF-16 is no name a ticket can give.
    std::string utf8;
    if (utf8_from_wide(entry.cFileName, &utf8)) visit(utf8);
  } while (FindNextFileW(listing, &entry));
  const DWORD why = GetLastError();
  FindClose(listing);
  SetLastError(why);
  return why == ERROR_NO_MORE_FILES || fail(err);
}

// The owners of links are judged by ownership alone on Windows, where
// open_ticket() keeps none for later.
bool steering_may_replace(const Place&, std::string*) { return true; }

}  // namespace brimtal
