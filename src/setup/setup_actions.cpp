// The package's own custom-action library (it lives in the package's Binary table and is never
// installed). Windows Installer keeps nothing an exe custom action prints, so a refused
// installation folder would fail the install with no reason anywhere: CheckInstallDir runs the
// packaged worker's own --check-install-dir on INSTALLDIR, before anything changes, and passes
// its verdict line into the installer's log (and onto the screen of an interactive install).
//
// Windows-only by nature (it talks to msi.dll on msiexec's side), so it uses Win32 directly.
#include <windows.h>
// clang-format off
#include <msi.h>
#include <msiquery.h>
// clang-format on

#include <cwchar>

#include "protocol/worker_modes.h"

namespace {

constexpr wchar_t kWorkerBinary[] = L"PackagedWorker";
constexpr DWORD kFolderUnits = 1024;
constexpr DWORD kOutputBytes = 4096;
constexpr DWORD kWorkerWaitMs = 60000;

// One line into the log; the text is a record field, so brackets in it are not formatted.
void Log(MSIHANDLE install, INSTALLMESSAGE kind, const wchar_t* text) {
  MSIHANDLE record = ::MsiCreateRecord(1);
  if (record == 0) return;
  ::MsiRecordSetStringW(record, 0, L"QUOR: [1]");
  ::MsiRecordSetStringW(record, 1, text);
  ::MsiProcessMessage(install, kind, record);
  ::MsiCloseHandle(record);
}

// A fresh folder of the installing user's own under the temporary folder.
bool MakePrivateFolder(wchar_t* folder, DWORD units) {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return false;
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    int written =
        std::swprintf(folder, units, L"%lsquor-setup-%lu-%llx-%u", temp, ::GetCurrentProcessId(),
                      static_cast<unsigned long long>(::GetTickCount64()), attempt);
    if (written <= 0 || static_cast<DWORD>(written) >= units) return false;
    if (::CreateDirectoryW(folder, nullptr)) return true;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

// The worker from the package's Binary table into `path` (a new file).
bool ExtractWorker(MSIHANDLE install, const wchar_t* path) {
  MSIHANDLE database = ::MsiGetActiveDatabase(install);
  if (database == 0) return false;
  bool done = false;
  MSIHANDLE view = 0;
  MSIHANDLE record = 0;
  wchar_t query[128];
  std::swprintf(query, 128, L"SELECT `Data` FROM `Binary` WHERE `Name`='%ls'", kWorkerBinary);
  if (::MsiDatabaseOpenViewW(database, query, &view) == ERROR_SUCCESS &&
      ::MsiViewExecute(view, 0) == ERROR_SUCCESS &&
      ::MsiViewFetch(view, &record) == ERROR_SUCCESS) {
    HANDLE file =
        ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      char chunk[65536];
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

// `"<exe>" --check-install-dir "<folder>"`: the folder's trailing backslashes doubled, so that
// the closing quote stays a quote for the worker's command-line split. False for a folder that
// holds a quote (no Windows path does) or a line that does not fit.
bool FormatCommandLine(const wchar_t* exe, const wchar_t* folder, wchar_t* line, DWORD units) {
  if (std::wcschr(folder, L'"') != nullptr) return false;
  std::size_t length = std::wcslen(folder);
  std::size_t trailing = 0;
  while (trailing < length && folder[length - 1 - trailing] == L'\\') ++trailing;
  wchar_t mode[sizeof quor::kModeCheckInstallDir];
  for (std::size_t i = 0; i < sizeof mode / sizeof mode[0]; ++i) {
    mode[i] = static_cast<wchar_t>(quor::kModeCheckInstallDir[i]);
  }
  int written = std::swprintf(line, units, L"\"%ls\" %ls \"%ls", exe, mode, folder);
  if (written <= 0) return false;
  std::size_t at = static_cast<std::size_t>(written);
  if (at + trailing + 2 > units) return false;
  for (std::size_t i = 0; i < trailing; ++i) line[at++] = L'\\';
  line[at++] = L'"';
  line[at] = L'\0';
  return true;
}

// Runs the worker with its standard output and error on a pipe and no standard input; true
// with its exit code and (at most kOutputBytes of) what it printed.
bool RunWorker(const wchar_t* exe, wchar_t* line, DWORD* exit_code, char* output,
               DWORD* output_length) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) return false;
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);

  // Only the pipe's write end is inherited, whatever else msiexec holds.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto* list =
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, list_size));
  bool started = false;
  PROCESS_INFORMATION process{};
  if (list != nullptr && ::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &write,
                                    sizeof write, nullptr, nullptr)) {
      STARTUPINFOEXW startup{};
      startup.StartupInfo.cb = sizeof startup;
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = nullptr;
      startup.StartupInfo.hStdOutput = write;
      startup.StartupInfo.hStdError = write;
      startup.lpAttributeList = list;
      started = ::CreateProcessW(exe, line, nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                 &startup.StartupInfo, &process) != FALSE;
    }
    ::DeleteProcThreadAttributeList(list);
  }
  if (list != nullptr) ::HeapFree(::GetProcessHeap(), 0, list);
  ::CloseHandle(write);
  if (!started) {
    ::CloseHandle(read);
    return false;
  }
  ::CloseHandle(process.hThread);

  *output_length = 0;
  for (;;) {
    char chunk[512];
    DWORD got = 0;
    if (!::ReadFile(read, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    for (DWORD i = 0; i < got && *output_length < kOutputBytes; ++i) {
      output[(*output_length)++] = chunk[i];
    }
  }
  ::CloseHandle(read);
  bool ended = ::WaitForSingleObject(process.hProcess, kWorkerWaitMs) == WAIT_OBJECT_0 &&
               ::GetExitCodeProcess(process.hProcess, exit_code);
  if (!ended) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hProcess);
  return ended;
}

// Each printed line (ASCII: the worker's verdicts are) as one log line.
void LogOutput(MSIHANDLE install, INSTALLMESSAGE kind, const char* output, DWORD length) {
  wchar_t line[kOutputBytes + 1];
  DWORD at = 0;
  for (DWORD i = 0; i <= length; ++i) {
    char c = i < length ? output[i] : '\n';
    if (c == '\r') continue;
    if (c == '\n') {
      line[at] = L'\0';
      if (at > 0) Log(install, kind, line);
      at = 0;
      continue;
    }
    line[at++] = (c >= 0x20 && c < 0x7F) ? static_cast<wchar_t>(c) : L'?';
  }
}

}  // namespace

extern "C" UINT __stdcall CheckInstallDir(MSIHANDLE install) {
  wchar_t folder[kFolderUnits];
  DWORD units = kFolderUnits;
  if (::MsiGetPropertyW(install, L"INSTALLDIR", folder, &units) != ERROR_SUCCESS) {
    Log(install, INSTALLMESSAGE_ERROR, L"the installation folder (INSTALLDIR) cannot be read");
    return ERROR_INSTALL_FAILURE;
  }
  wchar_t private_folder[MAX_PATH];
  if (!MakePrivateFolder(private_folder, MAX_PATH)) {
    Log(install, INSTALLMESSAGE_ERROR, L"no temporary folder for the installation folder check");
    return ERROR_INSTALL_FAILURE;
  }
  wchar_t exe[MAX_PATH];
  wchar_t line[kFolderUnits + 2 * MAX_PATH];
  char output[kOutputBytes];
  DWORD output_length = 0;
  DWORD exit_code = 1;
  bool ran = std::swprintf(exe, MAX_PATH, L"%ls\\quor-worker.exe", private_folder) > 0 &&
             ExtractWorker(install, exe) &&
             FormatCommandLine(exe, folder, line, sizeof line / sizeof line[0]) &&
             RunWorker(exe, line, &exit_code, output, &output_length);
  ::DeleteFileW(exe);
  ::RemoveDirectoryW(private_folder);
  if (!ran) {
    Log(install, INSTALLMESSAGE_ERROR, L"the installation folder check could not be run");
    return ERROR_INSTALL_FAILURE;
  }
  if (exit_code != 0) {
    wchar_t head[kFolderUnits + 64];
    std::swprintf(head, kFolderUnits + 64, L"the installation folder %ls is refused:", folder);
    Log(install, INSTALLMESSAGE_INFO, head);
    LogOutput(install, INSTALLMESSAGE_ERROR, output, output_length);
    if (output_length == 0)
      Log(install, INSTALLMESSAGE_ERROR, L"the installation folder is refused");
    return ERROR_INSTALL_FAILURE;
  }
  LogOutput(install, INSTALLMESSAGE_INFO, output, output_length);
  return ERROR_SUCCESS;
}
