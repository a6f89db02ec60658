// What --install-service must register, written out independently of the code under test so
// that the registration tests and its fault sweep check against the same table.
#pragma once

#include <string>

namespace quor::expected {

inline const std::u16string kServiceName = u"QuorTunnel";
inline const std::u16string kServiceCommandLine =
    u"\"C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe\" --service";
inline const std::u16string kServiceDacl =
    u"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)";
inline const std::u16string kServiceDescription =
    u"Creates the QUOR VPN TUN adapter for signed-in users without administrator prompts.";

}  // namespace quor::expected
