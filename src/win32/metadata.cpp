// What a new ticket takes over from the old one besides its bytes: its
// attributes, its owner and its discretionary access control list.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <aclapi.h>
#include <windows.h>

#include <string>

#include "platform.h"
#include "reasons.h"
#include "win32.h"

namespace brimtal {

using win32::fail;
using win32::handle;
using win32::k_share_all;
using win32::message;
using win32::owner_of;
using win32::Sid;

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
      *err = std::string(reason::k_no_owner) + message(result);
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
    std::string why;
    fail(&why);
    *err = std::string(reason::k_no_acl) + why;
    return false;
  }
  return true;
}

}  // namespace brimtal
