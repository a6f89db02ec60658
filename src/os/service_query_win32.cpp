/*
 * Reads services back from the SCM: one service's configuration, the list of Win32 services, and
 * one service's DACL. The configuration and DACL reads ask for the size first and then allocate
 * that much, while the list reuses one fixed page. Results are copied into the caller's
 * structures, except the security descriptor, whose memory passes to the caller.
 */
#include "os/service_query.h"
#include "os/win32.h"

#include <cwchar>

namespace quor::os {
namespace {

SC_HANDLE ToWin32(ScHandle h) {
  return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(h));
}

// Null is copied as empty text. The longest text that fits is 1023 units plus its NUL; from 1024
// on the copy fails and leaves `out` untouched.
bool CopyText(const wchar_t* text, char16_t* out) {
  if (text == nullptr) text = L"";
  std::size_t length = std::wcslen(text);
  if (length >= kServiceTextUnits) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  for (std::size_t i = 0; i <= length; ++i) out[i] = static_cast<char16_t>(text[i]);
  return true;
}

}  // namespace

bool QueryServiceConfiguration(ScHandle service, ServiceConfiguration* configuration) {
  *configuration = ServiceConfiguration{};
  DWORD needed = 0;
  ::QueryServiceConfigW(ToWin32(service), nullptr, 0, &needed);
  // The sizing call is expected to fail with exactly this error. Another one, such as access
  // denied on a handle without the query right, ends the read here.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
  void* buffer = ::LocalAlloc(LMEM_FIXED, needed);
  if (buffer == nullptr) return false;
  auto* config = static_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  bool ok = ::QueryServiceConfigW(ToWin32(service), config, needed, &needed) != FALSE;
  if (ok) {
    configuration->service_type = config->dwServiceType;
    configuration->start_type = config->dwStartType;
    configuration->error_control = config->dwErrorControl;
    // Both texts point into `buffer`, so they must be copied before it is freed. If the command
    // line does not fit, the account is not tried and stays empty.
    ok = CopyText(config->lpBinaryPathName, configuration->command_line) &&
         CopyText(config->lpServiceStartName, configuration->account);
  }
  // LocalFree may change the last error, which the caller needs to tell a text that is too long
  // from a failed query.
  DWORD error = ::GetLastError();
  ::LocalFree(buffer);
  ::SetLastError(error);
  return ok;
}

bool ListServices(ScHandle manager, ServiceVisitor visit, void* context) {
  // A page at a time: the list can grow between two calls, and a fixed page bounds memory.
  constexpr DWORD kPageBytes = 64 * 1024;
  void* page = ::LocalAlloc(LMEM_FIXED, kPageBytes);
  if (page == nullptr) return false;
  DWORD resume = 0;
  bool ok = true;
  for (;;) {
    DWORD needed = 0;
    DWORD count = 0;
    BOOL done = ::EnumServicesStatusExW(ToWin32(manager), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                        SERVICE_STATE_ALL, static_cast<BYTE*>(page), kPageBytes,
                                        &needed, &count, &resume, nullptr);
    DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    // ERROR_MORE_DATA is a filled page, not a failure: its entries are visited below, and `resume`
    // makes the next call continue after them.
    if (!done && error != ERROR_MORE_DATA) {
      ok = false;
      break;
    }
    // One entry larger than a page cannot be: names are at most 256 characters.
    if (!done && count == 0) {
      ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
      ok = false;
      break;
    }
    const auto* entries = static_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(page);
    bool go_on = true;
    for (DWORD i = 0; i < count && go_on; ++i) {
      ServiceListEntry entry;
      const wchar_t* name = entries[i].lpServiceName != nullptr ? entries[i].lpServiceName : L"";
      std::size_t length = std::wcslen(name);
      // A name of 257 units or more would leave no room for the NUL, so that service is skipped
      // without a visit.
      if (length >= sizeof entry.name / sizeof entry.name[0]) continue;
      for (std::size_t k = 0; k <= length; ++k) entry.name[k] = static_cast<char16_t>(name[k]);
      entry.current_state = entries[i].ServiceStatusProcess.dwCurrentState;
      entry.process_id = entries[i].ServiceStatusProcess.dwProcessId;
      // A false answer ends this loop and then the paging. Stopping early still counts as success.
      go_on = visit(entry, context);
    }
    if (done || !go_on) break;
  }
  DWORD error = ::GetLastError();
  ::LocalFree(page);
  ::SetLastError(error);
  return ok;
}

uint32_t QueryServiceSecurity(ScHandle service, FileSecurity* security) {
  *security = FileSecurity{};
  DWORD needed = 0;
  ::QueryServiceObjectSecurity(ToWin32(service), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  DWORD error = ::GetLastError();
  // A null buffer cannot receive a descriptor, so success here becomes an error; returning 0 would
  // tell the caller that `security` was filled.
  if (error != ERROR_INSUFFICIENT_BUFFER)
    return error == ERROR_SUCCESS ? ERROR_INVALID_DATA : error;
  if (needed == 0) return ERROR_INVALID_DATA;
  void* descriptor = ::LocalAlloc(LMEM_FIXED, needed);
  if (descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (!::QueryServiceObjectSecurity(ToWin32(service), DACL_SECURITY_INFORMATION, descriptor, needed,
                                    &needed)) {
    error = ::GetLastError();
    ::LocalFree(descriptor);
    return error;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    error = ::GetLastError();
    ::LocalFree(descriptor);
    return error;
  }
  // Ownership passes to the caller only here; the failure paths above have already freed the
  // descriptor.
  security->descriptor = descriptor;
  if (present && dacl != nullptr) {
    // This points into the descriptor and is valid only as long as it is. With an absent or null
    // DACL the fields keep their FileSecurity defaults.
    security->dacl = reinterpret_cast<const uint8_t*>(dacl);
    security->dacl_size = dacl->AclSize;
  }
  return ERROR_SUCCESS;
}

}  // namespace quor::os
