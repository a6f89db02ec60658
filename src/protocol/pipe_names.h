// The named pipes a client and the worker meet on, and who may use them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

// The service's pipe.
inline constexpr char16_t kServicePipeName[] = u"\\\\.\\pipe\\quor-tunnel";
// LocalSystem and Administrators: all; Interactive Users: read, write data and attributes,
// but not FILE_CREATE_PIPE_INSTANCE, so no user can put up an instance of this name.
inline constexpr char16_t kServicePipeSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12018b;;;IU)";

// Version 1: the client's own pipe "\\.\pipe\quor-tun-<hex>", <hex> being 32 lowercase hex
// digits of fresh random bytes, named to the worker on its command line.
inline constexpr char kClientPipePrefix[] = "\\\\.\\pipe\\quor-tun-";
inline constexpr std::size_t kClientPipeHexLength = 32;
inline constexpr std::size_t kClientPipeNameCapacity = 96;
// Its DACL: LocalSystem, Administrators and the client's own user (its SID, then ")").
inline constexpr char16_t kClientPipeSddlPrefix[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;";

}  // namespace quor
