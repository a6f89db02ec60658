#include "protocol/worker_modes.h"

namespace quor {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsLowerHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f');
}

}  // namespace

bool FormatClientPipeArgument(uint32_t process_id, const char* hex, ClientPipeArgument* argument) {
  argument->Clear();
  if (argument->AppendDecimal(process_id) && argument->Append(':') && argument->Append(hex)) {
    return true;
  }
  argument->Clear();
  return false;
}

bool FormatClientPipeArgument(const char* process_id, const char* hex,
                              ClientPipeArgument* argument) {
  argument->Clear();
  if (argument->Append(process_id) && argument->Append(':') && argument->Append(hex)) return true;
  argument->Clear();
  return false;
}

bool ParseClientPipeArgument(const char* argument, uint32_t* process_id, const char** hex) {
  std::size_t colon = 0;
  while (argument[colon] != 0 && argument[colon] != ':') ++colon;
  if (argument[colon] != ':' || colon < 1 || colon > 10) return false;
  uint64_t value = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsDigit(argument[i])) return false;
    value = value * 10 + static_cast<uint64_t>(argument[i] - '0');
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;  // saturates, as strtoul does
  }
  const char* rest = argument + colon + 1;
  std::size_t length = 0;
  while (length <= kClientPipeHexLength && rest[length] != 0) {
    if (!IsLowerHex(rest[length])) return false;
    ++length;
  }
  if (length != kClientPipeHexLength) return false;
  if (value < 4 || value > 0xFFFFFFFEull) return false;
  *process_id = static_cast<uint32_t>(value);
  *hex = rest;
  return true;
}

}  // namespace quor
