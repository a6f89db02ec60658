// A kill-switch firewall request from the client's side: the request built and its limits
// checked before anything is sent, the service checked to be the pipe's server, and the whole
// reply read and judged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client_context.h"
#include "os/types.h"

namespace quor::client {

QUOR_RESULT SendFirewallRequest(const QUOR_CLIENT& client, const char* const* tokens,
                                std::size_t count, uint32_t flags, uint64_t deadline,
                                QUOR_FIREWALL_REPLY* reply, QUOR_STATUS* status);

// On a connected pipe: writes `request` and reads the reply until the service closes its end.
QUOR_RESULT ExchangeFirewallRequest(os::Handle pipe, const uint8_t* request, std::size_t size,
                                    uint64_t deadline, QUOR_FIREWALL_REPLY* reply,
                                    QUOR_STATUS* status);

}  // namespace quor::client
