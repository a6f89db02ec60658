// Installer modes that register and remove the QuorTunnel service.
#pragma once

namespace quor {

int InstallTunnelService();
int RemoveTunnelService();

}  // namespace quor
