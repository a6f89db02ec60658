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

UtcTime FromSystemTime(const SYSTEMTIME& t) {
  UtcTime time;
  time.year = t.wYear;
  time.month = t.wMonth;
  time.day = t.wDay;
  time.hour = t.wHour;
  time.minute = t.wMinute;
  time.second = t.wSecond;
  time.milliseconds = t.wMilliseconds;
  return time;
}

}  // namespace

UtcTime UtcNow() {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  return FromSystemTime(now);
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
  if (!::FileTimeToSystemTime(&boot_time, &t)) return UtcTime{};
  return FromSystemTime(t);  // whole seconds: its milliseconds are 0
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
