#include "app/dispatch.h"

#include <cstring>

#include "common/exit_codes.h"
#include "common/messages.h"
#include "core/console_ctrl_c.h"
#include "core/identify.h"
#include "core/standalone.h"
#include "os/console.h"
#include "os/module.h"
#include "protocol/worker_modes.h"
#include "service/service_host.h"
#include "service/service_registration.h"
#include "trust/install_dir.h"
#include "tunnel/tunnel_worker.h"

namespace quor {
namespace {

bool Is(const char* argument, const char* mode) {
  return std::strcmp(argument, mode) == 0;
}

int RunWithBinaryStdin(int (*mode)()) {
  // Before anything else, so that no newline translation can ever touch a frame.
  os::SetStdinBinary();
  return mode();
}

}  // namespace

int DispatchMode(int argc, char** argv) {
  // Before anything can load a DLL: the folder check runs a copy of this exe from a temporary
  // folder, and a DLL loaded on demand (netapi32.dll, bcrypt.dll) must come from System32, never
  // from beside the exe.
  if (!os::SetDefaultDllDirectories(os::kLoadLibrarySearchSystem32)) {
    WriteError(kMessageNoSafeDllSearch);
    return EX_OSERR;
  }
  if (argc == 3) {
    const char* mode = argv[1];
    if (Is(mode, kModeWorkerWinTunV1)) return RunTunnelWorker(argv[2], 1);
    if (Is(mode, kModeWorkerWinTunV2)) return RunTunnelWorker(argv[2], 2);
    if (Is(mode, kModeCheckInstallDir)) return CheckInstallDir();
    if (Is(mode, kModeCreateInstallDir)) return CreateInstallDir();
    if (Is(mode, kModeConsoleCtrlC)) return SendConsoleCtrlC(argv[2]);
  } else if (argc == 2) {
    const char* mode = argv[1];
    if (Is(mode, kModeService)) return RunServiceHost();
    if (Is(mode, kModeInstallService)) return InstallTunnelService();
    if (Is(mode, kModeRemoveService)) return RemoveTunnelService();
    if (Is(mode, kModeIdentify)) return RunWithBinaryStdin(IdentifyCore);
    if (Is(mode, kModeWorkerV1)) return RunWithBinaryStdin(RunStandaloneCore);
  }
  WriteError(kMessageUnsupportedInvocation);
  return EX_USAGE;
}

}  // namespace quor
