// The deny rules for single keys and strings, applied to normalised copies (lower case, at most
// 95 bytes) anywhere in a configuration.
#pragma once

#include <string_view>

namespace quor {

// Names a file, socket, environment variable, xdrive or an external geo file other than the
// staged geoip.dat and geosite.dat.
bool IsForbiddenString(std::string_view value);

// One of the keys for certificate and key files, logs, files, scripts, geo data and xdrive, or a
// key that IsForbiddenString denies.
bool IsForbiddenKey(std::string_view key);

}  // namespace quor
