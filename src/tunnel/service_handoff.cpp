// Version 2: the service started this worker as the system account and handed it three
// inherited handles whose values form the argument.
#include "os/child_process.h"
#include "os/clock.h"
#include "os/handle_info.h"
#include "os/object_wait.h"
#include "os/pipe_peer.h"
#include "os/process_ids.h"
#include "os/token.h"
#include "trust/client_identity.h"
#include "tunnel/environment_scrub.h"
#include "tunnel/handshake.h"
#include "tunnel/handshake_arguments.h"

namespace quor {
namespace {

bool OwnTokenIsSystemAccount() {
  os::Handle token = os::OpenOwnToken();
  if (!os::IsValid(token)) return false;
  uint8_t sid[os::kMaxSidSize];
  uint32_t sid_size = 0;
  bool ok = os::QueryTokenUserSid(token, sid, &sid_size) && os::IsSystemAccountSid(sid);
  os::CloseHandle(token);
  return ok;
}

os::Handle AsHandle(uint64_t value) {
  return static_cast<os::Handle>(static_cast<std::uintptr_t>(value));
}

// Each value is an open handle of this process, and the first is a pipe.
bool HandedOverHandlesAreOpen(const HandoffHandleValues& values) {
  uint32_t flags = 0;
  return os::QueryFileType(AsHandle(values.pipe)) == os::kFileTypePipe &&
         os::QueryHandleFlags(AsHandle(values.process), &flags) &&
         os::QueryHandleFlags(AsHandle(values.event), &flags);
}

// The pipe is a server end and the process connected to it is the one handed over.
bool PipeClientIsHandedOverProcess(os::Handle pipe, os::Handle process) {
  uint32_t flags = 0;
  if (!os::QueryPipeFlags(pipe, &flags) || (flags & os::kPipeServerEnd) == 0) return false;
  uint32_t pipe_client = 0;
  if (!os::QueryPipeClientProcessId(pipe, &pipe_client)) return false;
  uint32_t handed_over = os::ProcessIdOf(process);
  return handed_over != 0 && pipe_client == handed_over;
}

}  // namespace

bool AcceptServiceHandoff(WorkerSession* session, const char* argument) {
  if (!OwnTokenIsSystemAccount()) return false;

  HandoffHandleValues values;
  if (!ParseServiceHandoffArgument(argument, &values)) return false;
  if (!HandedOverHandlesAreOpen(values)) return false;
  session->pipe = AsHandle(values.pipe);
  session->clientProcess = AsHandle(values.process);
  session->cancelEvent = AsHandle(values.event);

  if (!PipeClientIsHandedOverProcess(session->pipe, session->clientProcess)) return false;
  if (os::PollObject(session->cancelEvent) != os::kWaitTimeout) return false;
  if (!VerifyClientProcess(session, session->clientProcess)) return false;
  if (!ScrubEnvironment()) return false;

  // Nothing this worker or the core starts may inherit them.
  os::SetHandleInheritable(session->pipe, false);
  os::SetHandleInheritable(session->clientProcess, false);
  os::SetHandleInheritable(session->cancelEvent, false);

  return FormatServiceSessionToken(os::CurrentProcessId(), os::TickCount64(), &session->token);
}

}  // namespace quor
