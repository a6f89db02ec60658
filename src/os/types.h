// The OS seam's own types. Everything outside src/os speaks these, never Win32 types.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::os {

// An opaque kernel object handle. The value is the Win32 HANDLE value, so it can travel on a
// command line to a child that inherited it. kNoHandle stands for both NULL and
// INVALID_HANDLE_VALUE: seam functions normalise failures to it.
enum class Handle : std::uintptr_t {};
inline constexpr Handle kNoHandle{};

inline constexpr bool IsValid(Handle h) {
  return h != kNoHandle;
}

// Win32 error codes the logic names.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorPipeConnected = 535;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorTimeout = 1460;

// The calling thread's last error, as GetLastError/SetLastError.
uint32_t LastError();
void SetLastError(uint32_t error);

// Closes a handle this process owns. kNoHandle is ignored.
bool CloseHandle(Handle handle);

}  // namespace quor::os
