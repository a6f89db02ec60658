#include "os/system_info.h"

#include "os/win32.h"

namespace quor::os {
namespace {

// RTL_OSVERSIONINFOW's leading fields, as ntdll fills them.
struct OsVersionInfo {
  ULONG size;
  ULONG major;
  ULONG minor;
  ULONG build;
  ULONG platform;
  WCHAR service_pack[128];
};
using RtlGetVersionFunction = LONG(WINAPI*)(OsVersionInfo*);

}  // namespace

UtcTime UtcNow() {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  UtcTime time;
  time.year = now.wYear;
  time.month = now.wMonth;
  time.day = now.wDay;
  time.hour = now.wHour;
  time.minute = now.wMinute;
  time.second = now.wSecond;
  time.milliseconds = now.wMilliseconds;
  return time;
}

UtcTime BootTime() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  constexpr ULONGLONG kPerSecond = 10000000;  // 100 ns units
  ULONGLONG boot = ticks.QuadPart - ::GetTickCount64() * 10000;
  boot = (boot + kPerSecond / 2) / kPerSecond * kPerSecond;
  FILETIME boot_time{};
  boot_time.dwLowDateTime = static_cast<DWORD>(boot);
  boot_time.dwHighDateTime = static_cast<DWORD>(boot >> 32);
  SYSTEMTIME t{};
  UtcTime time;
  if (!::FileTimeToSystemTime(&boot_time, &t)) return time;
  time.year = t.wYear;
  time.month = t.wMonth;
  time.day = t.wDay;
  time.hour = t.wHour;
  time.minute = t.wMinute;
  time.second = t.wSecond;
  return time;
}

bool GetWindowsVersion(WindowsVersion* version) {
  // ntdll is mapped into every process, so no search of any folder takes place.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return false;
  OsVersionInfo info{};
  info.size = sizeof info;
  if (get_version(&info) != 0) return false;
  version->major = info.major;
  version->minor = info.minor;
  version->build = info.build;
  return true;
}

}  // namespace quor::os
