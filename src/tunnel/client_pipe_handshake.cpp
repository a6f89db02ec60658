// Version 1: the client made the pipe and started this worker elevated.
#include "tunnel/handshake.h"

#include "common/bounded_text.h"
#include "os/pipe_peer.h"
#include "os/process_ids.h"
#include "os/token.h"
#include "trust/client_identity.h"
#include "tunnel/environment_scrub.h"
#include "tunnel/handshake_arguments.h"

namespace quor {
namespace {

// A failed query counts as not elevated.
bool OwnTokenIsElevated() {
  os::Handle token = os::OpenOwnToken();
  if (!os::IsValid(token)) return false;
  uint32_t elevated = 0;
  bool ok = os::QueryTokenElevation(token, &elevated) && elevated != 0;
  os::CloseHandle(token);
  return ok;
}

// Appends without clearing, so `name` must come in empty.
bool ComposeClientPipeName(const char* hex, BoundedText<char16_t, kClientPipeNameCapacity>* name) {
  return name->AppendAscii(kClientPipePrefix) && name->AppendAscii(hex);
}

// The pipe's server is the named process and lives in this worker's Windows session.
bool PipeServerIsClientInOurSession(os::Handle pipe, uint32_t client_process_id) {
  // The process id is compared first; the sessions are queried only once it matches. A query that
  // fails refuses the pipe.
  uint32_t server_process_id = 0;
  if (!os::QueryPipeServerProcessId(pipe, &server_process_id) ||
      server_process_id != client_process_id) {
    return false;
  }
  uint32_t server_session = 0;
  uint32_t own_session = 0;
  return os::QueryPipeServerSessionId(pipe, &server_session) &&
         os::SessionIdOfProcess(os::CurrentProcessId(), &own_session) &&
         server_session == own_session;
}

}  // namespace

// Runs from own elevation to the argument, the pipe, its server, the client process and the
// environment, stopping at the first failure. Handles opened by then stay in `session`; nothing
// here closes them.
bool ConnectClientPipe(WorkerSession* session, const char* argument) {
  if (!OwnTokenIsElevated()) return false;

  uint32_t client_process_id = 0;
  const char* hex = nullptr;
  if (!ParseClientPipeArgument(argument, &client_process_id, &hex)) return false;

  BoundedText<char16_t, kClientPipeNameCapacity> name;
  if (!ComposeClientPipeName(hex, &name)) return false;
  session->pipe = os::OpenClientPipe(name.c_str());
  if (!os::IsValid(session->pipe)) return false;

  // Ties the open pipe to the process id from the argument before that process is opened and
  // verified, so both handles concern the same client.
  if (!PipeServerIsClientInOurSession(session->pipe, client_process_id)) return false;

  session->clientProcess = os::OpenProcessToWatch(client_process_id);
  if (!os::IsValid(session->clientProcess)) return false;
  if (!VerifyClientProcess(session, session->clientProcess)) return false;
  if (!ScrubEnvironment()) return false;

  // The digits that name the pipe also become the session token. It is set last, so a failed
  // earlier step leaves the session's token unchanged.
  session->token.Clear();
  return session->token.Append(hex, kClientPipeHexLength);
}

}  // namespace quor
