#include "client/firewall_client.h"

#include "client/pipe_transfer.h"
#include "client/service_link.h"
#include "client/wire.h"
#include "protocol/firewall_whitelist.h"

namespace quor::client {

QUOR_RESULT ExchangeFirewallRequest(os::Handle pipe, const uint8_t* request, std::size_t size,
                                    uint64_t deadline, QUOR_FIREWALL_REPLY* reply,
                                    QUOR_STATUS* status) {
  QUOR_RESULT result = WriteAll(pipe, request, size, status, deadline);
  if (result != QUOR_OK && result != QUOR_CONNECTION_CLOSED) return result;
  // A program the service does not admit gets 'D' at once and the pipe closed, perhaps before
  // the request could go out: that byte is still the answer, and the only one that can be.
  const bool sent = result == QUOR_OK;
  const uint32_t write_error = status->win32_error;
  // One byte more than the longest reply, so that a longer one shows.
  uint8_t bytes[kFirewallReplyMax + 1];
  std::size_t have = 0;
  for (;;) {
    uint32_t got = 0;
    Arrival arrival = ReceiveSome(pipe, deadline, os::kNoHandle, bytes + have,
                                  static_cast<uint32_t>(sizeof bytes - have), &got);
    if (arrival == Arrival::Timeout) return Finish(status, QUOR_TIMEOUT);
    if (arrival == Arrival::Failed) return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    if (arrival == Arrival::Closed) break;
    have += got;
    if (have == sizeof bytes) break;
  }
  if (have > 0) status->status_byte = bytes[0];
  QUOR_FAULT fault = QUOR_FAULT_NONE;
  result = DecodeFirewallReply(bytes, have, reply, &fault);
  if (!sent && result != QUOR_DENIED && result != QUOR_PROTOCOL_ERROR) {
    reply->status = 0;
    reply->exit_code = 0;
    reply->output_length = 0;
    return Finish(status, QUOR_CONNECTION_CLOSED, write_error);
  }
  return Finish(status, result, 0, fault);
}

QUOR_RESULT SendFirewallRequest(const QUOR_CLIENT& client, const char* const* tokens,
                                std::size_t count, uint32_t flags, uint64_t deadline,
                                QUOR_FIREWALL_REPLY* reply, QUOR_STATUS* status) {
  uint8_t request[kFirewallRequestMax];
  std::size_t size = 0;
  QUOR_FAULT fault = EncodeFirewallRequest(tokens, count, request, &size);
  if (fault != QUOR_FAULT_NONE) return Finish(status, QUOR_INVALID_ARGUMENT, 0, fault);
  // The service's own whitelist, so a command it would never run is refused here, unsent.
  if (ClassifyFirewallCommand(tokens, count) == FirewallCommandKind::NotAllowed) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_NOT_WHITELISTED);
  }
  // A connection closed unused is a tunnel request to the service: none without time to send.
  if (Remaining(deadline) == 0) return Finish(status, QUOR_TIMEOUT);
  os::Handle pipe = os::kNoHandle;
  QUOR_RESULT result = ConnectService(client, flags, deadline, &pipe, status);
  if (result != QUOR_OK) return result;
  result = ExchangeFirewallRequest(pipe, request, size, deadline, reply, status);
  os::CloseHandle(pipe);
  return result;
}

}  // namespace quor::client
