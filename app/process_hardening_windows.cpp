#include "app/process_hardening.h"

#include <vector>

#include <windows.h>

#include <aclapi.h>  // after windows.h, which it needs

namespace corvala {
namespace {

// Every LoadLibrary without a full path, Qt's plug-ins and their dependencies included, looks in
// System32 only: a dwrite.dll, version.dll or uxtheme.dll put beside a downloaded corvala.exe, or
// in the current folder, is never loaded.
void load_dlls_from_system32_only() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");  // drops the current folder from the older search order as well
}

// Other processes of this user may wait for Corvala, ask for its name and state, and end it, as a
// task manager does. They may not read or write its memory, start threads in it or copy its handles.
// The same list for OWNER RIGHTS takes away the owner's implicit right to rewrite this list.
void restrict_process_access() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user_buffer(size);
  const bool have_user = size != 0 && GetTokenInformation(token, TokenUser, user_buffer.data(), size, &size);
  CloseHandle(token);
  if (!have_user) return;
  const PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;

  DWORD owner_rights_size = SECURITY_MAX_SID_SIZE;
  std::vector<unsigned char> owner_rights_buffer(owner_rights_size);
  const PSID owner_rights = owner_rights_buffer.data();
  if (!CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, owner_rights, &owner_rights_size)) return;

  const DWORD allowed = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
  const DWORD ace_size = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);  // without SidStart
  const DWORD acl_size = sizeof(ACL) + 2 * ace_size + GetLengthSid(user) + GetLengthSid(owner_rights);
  std::vector<DWORD> acl_buffer((acl_size + sizeof(DWORD) - 1) / sizeof(DWORD));  // DWORD-aligned
  auto* acl = reinterpret_cast<ACL*>(acl_buffer.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, allowed, user) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, allowed, owner_rights))
    return;
  SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr);
}

}  // namespace

void harden_process() {
  load_dlls_from_system32_only();
  restrict_process_access();
}

}  // namespace corvala

#ifdef __MINGW32__
// The DLLs in corvala.exe's import table are loaded before main, so only the image itself can keep
// them to System32: the dependent-load flag in its load configuration. This binutils' ld has no
// option for the flag, and mingw-w64's runtime brings no load configuration; the linker records
// this one in the header's data directory. (MSVC's runtime has its own: there the linker option
// /DEPENDENTLOADFLAG sets it.)
namespace {
constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 load_configuration() {
  IMAGE_LOAD_CONFIG_DIRECTORY64 configuration{};
  configuration.Size = sizeof configuration;
  configuration.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;  // DependentLoadFlags in newer headers
  return configuration;
}
}  // namespace

extern "C" {
extern const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used;
__attribute__((used)) const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = load_configuration();
}
#endif
