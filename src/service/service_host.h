// The QuorTunnel service host ("--service").
#pragma once

namespace quor {

int RunServiceHost();

}  // namespace quor
