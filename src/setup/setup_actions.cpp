// The package's custom actions, every one of them (this library lives in the package's Binary
// table and is never installed). Windows Installer keeps nothing an exe custom action prints and
// shows its console on the desktop of whoever started a repair, so no action is an exe or
// cmd.exe: the worker's modes start from here with no window, within a deadline that covers the
// whole child, and every line they print goes into the installer's log. A failure is 1603 with
// its reason in the log (the Error table's entry kErrorQuor, INSTALLMESSAGE_ERROR).
//
// Deferred actions read their folders from CustomActionData ("<bin>|<install>|<product>|
// <upgrading>", set by the package's type-51 actions), as the script runs them as the system.
//
// Windows-only by nature (it talks to msi.dll on msiexec's side), so it uses Win32 directly.
#include <windows.h>
// clang-format off
#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>
// clang-format on

#include <cwchar>
#include <string>
#include <vector>

#include "common/wide_path.h"
#include "protocol/kill_switch_marker.h"
#include "service/kill_switch_release.h"
#include "service/service_registration.h"
#include "setup/mode_runner.h"
#include "setup/private_folder.h"
#include "setup/setup_lines.h"
#include "trust/install_dir.h"

#include "protocol/worker_modes.h"

namespace {

using quor::setup::LineSplitter;

constexpr wchar_t kWorkerBinary[] = L"PackagedWorker";
constexpr wchar_t kServiceName[] = L"QuorTunnel";
constexpr wchar_t kWorkerName[] = L"quor-worker.exe";
constexpr wchar_t kClientName[] = L"quor.exe";
// What the upgrade carries from the old registration to the new one (HKLM, 64-bit view).
constexpr wchar_t kStateKey[] = L"SOFTWARE\\QUOR";
constexpr wchar_t kCarriedMarker[] = L"KillSwitchCarried";
constexpr wchar_t kRestartService[] = L"RestartService";
constexpr int kErrorQuor = 25001;  // the Error table's "QUOR: [2]"
constexpr DWORD kFolderUnits = 1024;
constexpr DWORD kCheckDeadlineMs = 60000;
constexpr DWORD kServiceModeDeadlineMs = 120000;
constexpr DWORD kServiceStopMs = 30000;
constexpr DWORD kWorkerExitMs = 10000;
constexpr DWORD kClientExitMs = 5000;
constexpr DWORD kRegistrationHoldsMs = 30000;

// wchar_t is UTF-16 here, as char16_t is.
const wchar_t* Mode(const char16_t* mode) {
  return reinterpret_cast<const wchar_t*>(mode);
}

std::wstring Wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

// One line into the log; the text is a record field, so brackets in it are not formatted.
void Log(MSIHANDLE install, const std::wstring& text) {
  MSIHANDLE record = ::MsiCreateRecord(1);
  if (record == 0) return;
  ::MsiRecordSetStringW(record, 0, L"QUOR: [1]");
  ::MsiRecordSetStringW(record, 1, text.c_str());
  ::MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  ::MsiCloseHandle(record);
}

// The reason of a failure: the Error table's entry, so that it is in the log and, for an
// interactive install, on the screen. Returns what the action returns.
UINT Fail(MSIHANDLE install, const std::wstring& reason) {
  MSIHANDLE record = ::MsiCreateRecord(2);
  if (record != 0) {
    ::MsiRecordSetInteger(record, 1, kErrorQuor);
    ::MsiRecordSetStringW(record, 2, reason.c_str());
    ::MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK), record);
    ::MsiCloseHandle(record);
  } else {
    Log(install, reason);
  }
  return ERROR_INSTALL_FAILURE;
}

bool GetProperty(MSIHANDLE install, const wchar_t* name, std::wstring* value) {
  wchar_t buffer[4 * kFolderUnits];
  DWORD units = sizeof buffer / sizeof buffer[0];
  if (::MsiGetPropertyW(install, name, buffer, &units) != ERROR_SUCCESS) return false;
  value->assign(buffer, units);
  return true;
}

struct ActionData {
  std::wstring bin;      // [BinFolder]
  std::wstring install;  // [INSTALLDIR]
  std::wstring product;  // [ProductFolder]
  bool upgrading;        // an upgrade: the old product's removal, or the new product's install
};

bool ReadActionData(MSIHANDLE install, ActionData* data) {
  std::wstring text;
  if (!GetProperty(install, L"CustomActionData", &text)) return false;
  std::vector<std::u16string> fields;
  if (!quor::setup::SplitActionData(std::u16string(text.begin(), text.end()), 4, &fields)) {
    return false;
  }
  data->bin = Wide(fields[0]);
  data->install = Wide(fields[1]);
  data->product = Wide(fields[2]);
  data->upgrading = !fields[3].empty();
  return !data->bin.empty() && !data->product.empty();
}

std::wstring WithoutTrailingBackslash(std::wstring path) {
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

// The installer's log for the mode runner: its lines and its failure reason.
class MsiLog final : public quor::setup::InstallerLog {
 public:
  explicit MsiLog(MSIHANDLE install) : install_(install) {}
  void Info(const std::u16string& line) override { Log(install_, Wide(line)); }
  void Error(const std::u16string& reason) override { Fail(install_, Wide(reason)); }

 private:
  MSIHANDLE install_;
};

// A worker mode of the installed worker; its failure as the action's failure with its reason.
UINT RunMode(MSIHANDLE install, const ActionData& data, const wchar_t* mode, const wchar_t* what) {
  MsiLog log(install);
  std::wstring exe = data.bin + kWorkerName;
  return quor::setup::RunModeStep(
      log, std::u16string(exe.begin(), exe.end()), reinterpret_cast<const char16_t*>(mode),
      std::u16string(what, what + std::wcslen(what)), kServiceModeDeadlineMs);
}

// HKLM values of the upgrade's carry (64-bit view).
bool ReadDword(const wchar_t* key, const wchar_t* name, DWORD* value) {
  DWORD size = sizeof *value;
  DWORD type = 0;
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &handle) !=
      ERROR_SUCCESS) {
    return false;
  }
  LSTATUS status =
      ::RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  ::RegCloseKey(handle);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof *value;
}

bool WriteDword(const wchar_t* key, const wchar_t* name, DWORD value) {
  HKEY handle = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                        nullptr, &handle, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool written = ::RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                                  sizeof value) == ERROR_SUCCESS;
  ::RegCloseKey(handle);
  return written;
}

void DeleteValue(const wchar_t* key, const wchar_t* name) {
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &handle) ==
      ERROR_SUCCESS) {
    ::RegDeleteValueW(handle, name);
    ::RegCloseKey(handle);
  }
}

const wchar_t* MarkerKey() {
  static const std::wstring key(std::begin(quor::kKillSwitchMarkerKey),
                                std::end(quor::kKillSwitchMarkerKey) - 1);
  return key.c_str();
}
const wchar_t* MarkerName() {
  static const std::wstring name(std::begin(quor::kKillSwitchMarkerName),
                                 std::end(quor::kKillSwitchMarkerName) - 1);
  return name.c_str();
}

// The service's marker moves out of its registration (which the removal deletes) into the
// carry: the old registration's removal then finds a block that is not its own and leaves it
// and its rules in force. False when a marker is set but cannot be carried.
bool CarryMarker(MSIHANDLE install) {
  DWORD value = 0;
  if (!ReadDword(MarkerKey(), MarkerName(), &value) || value != quor::kKillSwitchMarkerValue) {
    return true;
  }
  if (!WriteDword(kStateKey, kCarriedMarker, 1)) return false;
  DeleteValue(MarkerKey(), MarkerName());
  Log(install,
      L"the kill switch's block stays in force; its marker is carried to the new "
      L"registration");
  return true;
}

// The carried marker back under the service's (new) registration.
bool RestoreMarker(MSIHANDLE install) {
  DWORD value = 0;
  if (!ReadDword(kStateKey, kCarriedMarker, &value)) return true;
  if (!WriteDword(MarkerKey(), MarkerName(), quor::kKillSwitchMarkerValue)) return false;
  DeleteValue(kStateKey, kCarriedMarker);
  Log(install, L"the kill switch's marker is set under the service's registration");
  return true;
}

SC_HANDLE OpenTunnelService(DWORD access) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return nullptr;
  SC_HANDLE service = ::OpenServiceW(manager, kServiceName, access);
  ::CloseServiceHandle(manager);
  return service;
}

// Stops the service and waits for it; true when it is stopped (or not installed). `*was_running`
// tells whether it had to be stopped.
bool StopTunnelService(MSIHANDLE install, bool* was_running) {
  *was_running = false;
  SC_HANDLE service = OpenTunnelService(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == nullptr) return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  bool stopped = false;
  ULONGLONG deadline = ::GetTickCount64() + kServiceStopMs;
  bool stop_sent = false;
  for (;;) {
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      break;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      stopped = true;
      break;
    }
    if (!stop_sent) {
      *was_running = true;
      Log(install, L"stopping the tunnel service (its tunnels end with it)");
      SERVICE_STATUS ignored{};
      ::ControlService(service, SERVICE_CONTROL_STOP, &ignored);
      stop_sent = true;
    }
    if (::GetTickCount64() >= deadline) break;
    ::Sleep(100);
  }
  // The process too: its image is what the installer replaces.
  if (stopped && status.dwProcessId != 0) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
    if (process != nullptr) {
      stopped = ::WaitForSingleObject(process, kWorkerExitMs) == WAIT_OBJECT_0;
      ::CloseHandle(process);
    }
  }
  ::CloseServiceHandle(service);
  return stopped;
}

// The install ends only once the service manager answers for the new registration: a client's
// first request must not meet "does not exist" (1060) or a database still locked (1055).
bool RegistrationHolds(MSIHANDLE install) {
  ULONGLONG deadline = ::GetTickCount64() + kRegistrationHoldsMs;
  for (;;) {
    SC_HANDLE service = OpenTunnelService(SERVICE_QUERY_STATUS);
    DWORD error = service == nullptr ? ::GetLastError() : ERROR_SUCCESS;
    if (service != nullptr) {
      SERVICE_STATUS status{};
      bool answered = ::QueryServiceStatus(service, &status) != FALSE;
      error = answered ? ERROR_SUCCESS : ::GetLastError();
      ::CloseServiceHandle(service);
      if (answered) return true;
    }
    if (::GetTickCount64() >= deadline) {
      Log(install, L"the service manager still answers " + std::to_wstring(error) +
                       L" for the tunnel service");
      return false;
    }
    ::Sleep(100);
  }
}

bool StartTunnelService(MSIHANDLE install) {
  SC_HANDLE service = OpenTunnelService(SERVICE_START);
  if (service == nullptr) return false;
  bool started = ::StartServiceW(service, 0, nullptr) != FALSE ||
                 ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
  ::CloseServiceHandle(service);
  Log(install, started ? L"the tunnel service is started again"
                       : L"the tunnel service could not be started again");
  return started;
}

// Each process whose image lies directly in `folder` (`image_name`: only that file), opened to
// be waited for and, with `end`, ended. The processes are passed to `visit`.
template <typename Visit>
bool VisitProcessesIn(const std::wstring& folder, const wchar_t* image_name, Visit visit) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  std::wstring prefix = WithoutTrailingBackslash(folder) + L"\\";
  bool all = true;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId() || entry.th32ProcessID == 0) continue;
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                      entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 2];
    DWORD size = sizeof image / sizeof image[0];
    if (::QueryFullProcessImageNameW(process, 0, image, &size) && size > prefix.size() &&
        ::CompareStringOrdinal(image, static_cast<int>(prefix.size()), prefix.c_str(),
                               static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL &&
        std::wcschr(image + prefix.size(), L'\\') == nullptr &&
        (image_name == nullptr ||
         ::CompareStringOrdinal(image + prefix.size(), -1, image_name, -1, TRUE) == CSTR_EQUAL)) {
      all = visit(process, std::wstring(image, size), entry.th32ProcessID) && all;
    }
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  return all;
}

// Ends every process whose image lies in the worker's folder (workers the client started
// itself, and any other program there); false when one could not be ended.
bool EndProcessesIn(MSIHANDLE install, const std::wstring& folder) {
  return VisitProcessesIn(
      folder, nullptr, [&](HANDLE process, const std::wstring& image, DWORD id) {
        Log(install, L"ending " + image + L" (process " + std::to_wstring(id) + L")");
        return ::TerminateProcess(process, 1) &&
               ::WaitForSingleObject(process, kWorkerExitMs) == WAIT_OBJECT_0;
      });
}

// The client is the signed-in user's program: it is never ended, but one whose tunnel has just
// ended with the service is given a moment to exit on its own. One still running keeps its file,
// which Windows then replaces at the next restart (3010).
void WaitForClients(MSIHANDLE install, const std::wstring& folder) {
  ULONGLONG deadline = ::GetTickCount64() + kClientExitMs;
  VisitProcessesIn(folder, kClientName, [&](HANDLE process, const std::wstring& image, DWORD id) {
    ULONGLONG now = ::GetTickCount64();
    DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (::WaitForSingleObject(process, left) != WAIT_OBJECT_0) {
      Log(install, image + L" (process " + std::to_wstring(id) +
                       L") is still running: its file is replaced at the next restart");
    }
    return true;
  });
}

// --- The folder check's private folder --------------------------------------------------------

// A private folder for the check under the temporary folder (see private_folder.h); empty when
// none could be made or the one made is not private.
std::wstring MakePrivateFolder(MSIHANDLE install) {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  std::u16string temp16(temp, temp + length);
  quor::WidePath made;
  switch (quor::setup::MakePrivateFolder(temp16.c_str(), &made)) {
    case quor::setup::PrivateFolder::Made:
      return std::wstring(made.c_str(), made.c_str() + made.size());
    case quor::setup::PrivateFolder::NotPrivate:
      Log(install, L"the folder made for the check under " + std::wstring(temp) +
                       L" is not private (a link, another owner, or others may change it)");
      return {};
    case quor::setup::PrivateFolder::Failed:
      break;
  }
  return {};
}

// The worker from the package's Binary table into `path` (a new file).
bool ExtractWorker(MSIHANDLE install, const std::wstring& path) {
  MSIHANDLE database = ::MsiGetActiveDatabase(install);
  if (database == 0) return false;
  bool done = false;
  MSIHANDLE view = 0;
  MSIHANDLE record = 0;
  std::wstring query =
      std::wstring(L"SELECT `Data` FROM `Binary` WHERE `Name`='") + kWorkerBinary + L"'";
  if (::MsiDatabaseOpenViewW(database, query.c_str(), &view) == ERROR_SUCCESS &&
      ::MsiViewExecute(view, 0) == ERROR_SUCCESS &&
      ::MsiViewFetch(view, &record) == ERROR_SUCCESS) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      static char chunk[65536];
      done = true;
      for (;;) {
        DWORD size = sizeof chunk;
        if (::MsiRecordReadStream(record, 1, chunk, &size) != ERROR_SUCCESS) {
          done = false;
          break;
        }
        if (size == 0) break;
        DWORD written = 0;
        if (!::WriteFile(file, chunk, size, &written, nullptr) || written != size) {
          done = false;
          break;
        }
      }
      done = ::CloseHandle(file) && done;
    }
  }
  if (record != 0) ::MsiCloseHandle(record);
  if (view != 0) ::MsiCloseHandle(view);
  ::MsiCloseHandle(database);
  return done;
}

// --- Folder removal, never through a link ----------------------------------------------------

// Removes `folder` and everything in it. A reparse point (a junction, a symbolic link) inside
// is removed itself, never followed; false when something stays.
bool RemoveTree(const std::wstring& folder) {
  DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(folder.c_str())
                                                        : ::DeleteFileW(folder.c_str());
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    return ::DeleteFileW(folder.c_str()) != FALSE;
  }
  bool all = true;
  WIN32_FIND_DATAW entry;
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0) {
        continue;
      }
      all = RemoveTree(folder + L"\\" + entry.cFileName) && all;
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
  }
  return ::RemoveDirectoryW(folder.c_str()) && all;
}

// Removes each folder that is empty, in order; a link is left alone (not ours).
void RemoveEmptyFolders(MSIHANDLE install, const std::vector<std::wstring>& folders) {
  for (const std::wstring& path : folders) {
    std::wstring folder = WithoutTrailingBackslash(path);
    DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    if (::RemoveDirectoryW(folder.c_str())) {
      Log(install, L"removed the folder " + folder);
    } else if (::GetLastError() != ERROR_DIR_NOT_EMPTY) {
      Log(install, L"could not remove the folder " + folder + L" (" +
                       std::to_wstring(::GetLastError()) + L")");
    }
  }
}

std::vector<std::wstring> ProductFolders(const ActionData& data) {
  std::wstring bin = WithoutTrailingBackslash(data.bin);
  std::wstring resources = bin.substr(0, bin.rfind(L'\\'));
  std::wstring app = resources.substr(0, resources.rfind(L'\\'));
  return {bin, resources, app, data.install, data.product};
}

}  // namespace

// Immediate, before anything changes: runs the packaged worker's --check-install-dir on
// INSTALLDIR from a private folder and passes its verdict into the log.
extern "C" UINT __stdcall CheckInstallDir(MSIHANDLE install) {
  std::wstring folder;
  if (!GetProperty(install, L"INSTALLDIR", &folder)) {
    return Fail(install, L"the installation folder (INSTALLDIR) cannot be read");
  }
  std::wstring private_folder = MakePrivateFolder(install);
  if (private_folder.empty()) {
    return Fail(install, L"no private temporary folder for the installation folder check");
  }
  std::wstring exe = private_folder + L"\\" + kWorkerName;
  std::u16string exe16(exe.begin(), exe.end());
  std::u16string folder16(folder.begin(), folder.end());
  std::u16string line;
  uint32_t exit_code = 1;
  std::vector<std::string> lines;
  MsiLog log(install);
  using quor::setup::ModeRun;
  ModeRun run = ModeRun::NotStarted;
  if (ExtractWorker(install, exe) &&
      quor::setup::FormatModeCommandLine(exe16, quor::setup::kModeCheckInstallDir, &folder16,
                                         &line)) {
    run = quor::setup::RunWorkerMode(log, exe16, line, kCheckDeadlineMs, &exit_code, &lines);
  }
  ::DeleteFileW(exe.c_str());
  ::RemoveDirectoryW(private_folder.c_str());
  if (run == ModeRun::NotStarted)
    return Fail(install, L"the installation folder check could not be run");
  if (run == ModeRun::TimedOut) {
    return Fail(install, L"the installation folder check did not finish within " +
                             std::to_wstring(kCheckDeadlineMs / 1000) + L" s");
  }
  if (exit_code != 0) {
    std::wstring reason = L"the installation folder " + folder + L" is refused";
    if (!lines.empty()) reason += L": " + std::wstring(lines.front().begin(), lines.front().end());
    return Fail(install, reason);
  }
  return ERROR_SUCCESS;
}

// Deferred, first install: the installation folder with its protected descriptor.
extern "C" UINT __stdcall CreateInstallDir(MSIHANDLE install) {
  ActionData data;
  if (!ReadActionData(install, &data)) return Fail(install, L"CreateInstallDir: no action data");
  std::u16string path(data.install.begin(), data.install.end());
  quor::WidePath folder;
  if (!folder.Append(path.c_str())) return Fail(install, L"the installation folder is too long");
  if (quor::CreateInstallDirAt(folder) != 0) {
    return Fail(install, L"the installation folder " + data.install +
                             L" could not be created with its protected security");
  }
  Log(install, L"the installation folder " + data.install + L" is ready");
  return ERROR_SUCCESS;
}

// Rollback of a first install, once its files are gone: the folders it made, when empty.
extern "C" UINT __stdcall RollbackFolders(MSIHANDLE install) {
  ActionData data;
  if (ReadActionData(install, &data)) RemoveEmptyFolders(install, ProductFolders(data));
  return ERROR_SUCCESS;
}

// Deferred, before any file is replaced or removed (repair, upgrade, uninstall): the service and
// every program running from the installation stop. An upgrade also carries the kill switch's
// marker (see CarryMarker). What was running is recorded, for StartAfterUpdate and the rollback.
extern "C" UINT __stdcall StopForUpdate(MSIHANDLE install) {
  ActionData data;
  if (!ReadActionData(install, &data)) return Fail(install, L"StopForUpdate: no action data");
  bool was_running = false;
  if (!StopTunnelService(install, &was_running)) {
    return Fail(install, L"the tunnel service could not be stopped");
  }
  if (was_running) WriteDword(kStateKey, kRestartService, 1);
  if (!EndProcessesIn(install, data.bin)) {
    return Fail(install, L"a program running from " + data.bin + L" could not be ended");
  }
  if (!data.install.empty()) WaitForClients(install, data.install);
  return ERROR_SUCCESS;
}

// Rollback of StopForUpdate: the service runs again if it ran before.
extern "C" UINT __stdcall RollbackStopForUpdate(MSIHANDLE install) {
  DWORD restart = 0;
  if (ReadDword(kStateKey, kRestartService, &restart)) {
    DeleteValue(kStateKey, kRestartService);
    StartTunnelService(install);
  }
  return ERROR_SUCCESS;
}

// Deferred, after the files (install, repair, upgrade): the service registered by the installed
// worker; a marker carried by an upgrade set again under the new registration.
extern "C" UINT __stdcall InstallService(MSIHANDLE install) {
  ActionData data;
  if (!ReadActionData(install, &data)) return Fail(install, L"InstallService: no action data");
  UINT result = RunMode(install, data, Mode(quor::setup::kModeInstallService),
                        L"registering the tunnel service");
  if (result != ERROR_SUCCESS) return result;
  if (!RegistrationHolds(install)) {
    return Fail(install,
                L"the tunnel service was registered, but the service manager does not "
                L"answer for it");
  }
  if (!RestoreMarker(install)) {
    return Fail(install, L"the kill switch's marker could not be set under the new registration");
  }
  return ERROR_SUCCESS;
}

// Rollback of a first install's or an upgrade's InstallService: the new registration goes; a
// marker it holds is carried first, so that the block stays for the old registration.
extern "C" UINT __stdcall RollbackInstallService(MSIHANDLE install) {
  ActionData data;
  if (!ReadActionData(install, &data)) return ERROR_SUCCESS;
  CarryMarker(install);
  // Wine's msiexec may have taken the installed files away already; the worker's own removal,
  // linked into this library, then runs here.
  if (::GetFileAttributesW((data.bin + kWorkerName).c_str()) == INVALID_FILE_ATTRIBUTES) {
    int code = quor::RemoveTunnelService();
    Log(install, L"removing the tunnel service in the installer's process: exit code " +
                     std::to_wstring(code));
    return ERROR_SUCCESS;
  }
  RunMode(install, data, Mode(quor::setup::kModeRemoveService), L"removing the tunnel service");
  return ERROR_SUCCESS;
}

// Deferred, last of an install, repair or upgrade: the service runs again if it ran before.
extern "C" UINT __stdcall StartAfterUpdate(MSIHANDLE install) {
  DWORD restart = 0;
  if (ReadDword(kStateKey, kRestartService, &restart)) {
    DeleteValue(kStateKey, kRestartService);
    if (!StartTunnelService(install)) {
      return Fail(install, L"the tunnel service could not be started again");
    }
  }
  return ERROR_SUCCESS;
}

// Deferred, uninstall (and an upgrade's removal of the old product), before any file goes: the
// installed worker's --remove-service, with the kill switch's marker carried out of the
// registration first, so that the block and its rules stay in force: an upgrade keeps them for
// the new registration, an uninstall lifts them next (LiftKillSwitch), and a failure in between
// leaves them as they were.
extern "C" UINT __stdcall RemoveService(MSIHANDLE install) {
  ActionData data;
  if (!ReadActionData(install, &data)) return Fail(install, L"RemoveService: no action data");
  if (!CarryMarker(install)) {
    return Fail(install,
                L"the kill switch's marker could not be carried out of the service's "
                L"registration");
  }
  return RunMode(install, data, Mode(quor::setup::kModeRemoveService),
                 L"removing the tunnel service");
}

// Deferred, an uninstall (not an upgrade's removal), right after RemoveService and before any
// file goes (Wine's msiexec cannot put removed files back, so a failure here must come first):
// the block the service set, carried by RemoveService, is lifted and the kill switch's rules
// deleted, with the worker's own logic. A block that cannot be lifted fails the uninstall: the
// rollback registers the service again with its marker, so that it can still lift the block,
// and a later uninstall tries again.
extern "C" UINT __stdcall LiftKillSwitch(MSIHANDLE install) {
  DWORD carried = 0;
  bool ours = ReadDword(kStateKey, kCarriedMarker, &carried);
  switch (quor::ReleaseKillSwitchKnownAs(ours)) {
    case quor::KillSwitchRelease::BlockKept:
      return Fail(install,
                  L"could not lift the kill switch's outbound block (netsh failed); the "
                  L"uninstall is undone so that the tunnel service can still lift it");
    case quor::KillSwitchRelease::RulesLeft:
      Log(install, L"could not delete all of the kill switch's firewall rules");
      break;
    case quor::KillSwitchRelease::Released:
      Log(install, ours ? L"the kill switch's block is lifted and its rules deleted"
                        : L"no block of the tunnel service's is in force; its rules are deleted");
      break;
  }
  DeleteValue(kStateKey, kCarriedMarker);
  return ERROR_SUCCESS;
}

// Rollback of RemoveService: the service registered again and a carried marker set again.
extern "C" UINT __stdcall RollbackRemoveService(MSIHANDLE install) {
  ActionData data;
  if (!ReadActionData(install, &data)) return ERROR_SUCCESS;
  if (RunMode(install, data, Mode(quor::setup::kModeInstallService),
              L"registering the tunnel service again") == ERROR_SUCCESS) {
    RestoreMarker(install);
  }
  return ERROR_SUCCESS;
}

// Deferred, uninstall but not an upgrade's removal (which keeps the data): the service's data
// folder with whatever it holds, then the product's folders that are empty, and the record of a
// service to start again.
extern "C" UINT __stdcall RemoveProductFolders(MSIHANDLE install) {
  ActionData data;
  if (!ReadActionData(install, &data)) return Fail(install, L"RemoveProductFolders: no data");
  std::wstring data_folder = WithoutTrailingBackslash(data.product) + L"\\data";
  if (!RemoveTree(data_folder)) Log(install, L"could not remove all of " + data_folder);
  RemoveEmptyFolders(install, ProductFolders(data));
  DeleteValue(kStateKey, kRestartService);
  return ERROR_SUCCESS;
}
