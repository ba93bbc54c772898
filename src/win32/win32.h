// What the Windows platform files share: reporting a failed call, a file
// handle's view, its state, final path and owner, whole writes, and the
// path of a name beside the ticket.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace brimtal::win32 {

// Files are opened sharing everything: other programs read and write a
// ticket as before while a run holds it.
constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// The largest single read or write; ReadFile and WriteFile take a DWORD.
constexpr std::size_t k_max_transfer = 1u << 30;

// Where a read or write at `offset` of a file not opened for overlapped use
// goes.
inline OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// Opens an existing file by its path, sharing everything.
HANDLE open_existing(const std::string& path, DWORD access);

// Writes all of `bytes`; `total` counts what was written.
bool write_handle(HANDLE to, std::string_view bytes, std::string* err,
                  std::uint64_t* total = nullptr);

// The full path of `name` in the directory the place's name lies in.
std::string beside(const Place& place, const std::string& name);

// The system's message for an error code, without its line end.
std::string message(DWORD code);

// Says why the last call failed; false, for the caller to return.
bool fail(std::string* err);

// The same, for a call that returns a Status.
inline Status failed(std::string* err) {
  fail(err);
  return Status::failed;
}

bool handle_state(HANDLE file, FileState* state, std::string* err);

// The full final path of an open file, links followed, as the system makes
// it ("\\?\C:\dir\T.TIC": names in their own case and long form, a
// substituted or mapped drive resolved); in UTF-8, or as it is.
bool final_path(HANDLE opened, std::string* path, std::string* err);
bool final_wide(HANDLE opened, std::wstring* path, std::string* err);
// A final path in UTF-8; the reason where the system's name is not valid
// UTF-16.
bool utf8_path(const std::wstring& wide, std::string* path, std::string* err);

// How long the part of a full path is that names its root: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\" or
// "\\?\Volume{GUID}\". 0 for a path that names no file in a file system: a
// device (NUL, COM1, a volume itself, a pipe) or anything else in the
// device namespace.
std::size_t root_length(const std::wstring& full);

// The name a symbolic link's or a junction's reparse data (as
// FSCTL_GET_REPARSE_POINT gives it) substitutes for the link, and whether it
// is relative to the link's folder. False for other reparse data.
bool reparse_target(std::string_view data, std::wstring* target, bool* relative);

// Where a link's target leads: `root`, the root to start from ("\\?\C:\",
// from a target "\??\C:\..."; "\" for a relative target that starts at the
// root of the link's own volume; empty for one relative to the link's
// folder), and the names that follow it, in order. False for a target that
// names no file in a file system.
bool split_target(const std::wstring& target, bool relative, std::wstring* root,
                  std::vector<std::wstring>* names);

// A security identifier, as its bytes.
using Sid = std::string;

inline Sid sid_bytes(PSID sid) { return Sid(static_cast<const char*>(sid), GetLengthSid(sid)); }

// The owner of an open file; the handle needs READ_CONTROL.
bool owner_of(HANDLE file, Sid* owner, std::string* err);

}  // namespace brimtal::win32
