// What the Windows platform files share: reporting a failed call, a file
// handle's view, its state and final path, and the owner of a file.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform.h"

namespace brimtal::win32 {

// Files are opened sharing everything: other programs read and write a
// ticket as before while a run holds it.
constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// The system's message for an error code, without its line end.
std::string message(DWORD code);

// Says why the last call failed; false, for the caller to return.
bool fail(std::string* err);

bool handle_state(HANDLE file, FileState* state, std::string* err);

// The full final path of an open file, links followed.
bool final_path(HANDLE opened, std::string* path, std::string* err);

// A security identifier, as its bytes.
using Sid = std::string;

inline Sid sid_bytes(PSID sid) { return Sid(static_cast<const char*>(sid), GetLengthSid(sid)); }

// The owner of an open file; the handle needs READ_CONTROL.
bool owner_of(HANDLE file, Sid* owner, std::string* err);

}  // namespace brimtal::win32
