// The tunnel worker's launch arguments and request header. The first byte picks the parser;
// an accepted input must also satisfy what the parser promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tunnel/handshake_arguments.h"
#include "tunnel/tunnel_request.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

// Checks accepted text only: a refusal returns at once, so an input refused by mistake does not
// show here.
void ClientPipe(const std::string& text) {
  uint32_t pid = 0;
  const char* hex = nullptr;
  if (!quor::ParseClientPipeArgument(text.c_str(), &pid, &hex)) return;
  Require(pid >= 4 && pid <= 0xFFFFFFFEu);
  Require(std::strlen(hex) == 32);
  for (const char* p = hex; *p != 0; ++p)
    Require((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'));
  // The byte before hex lies inside the text, because the pid and its colon come first. strtoull
  // stops at that colon, so "0012:" reads as 12.
  Require(hex[-1] == ':' && std::strtoull(text.c_str(), nullptr, 10) == pid);
}

void Handoff(const std::string& text) {
  quor::HandoffHandleValues values;
  if (!quor::ParseServiceHandoffArgument(text.c_str(), &values)) return;
  for (uint64_t v : {values.pipe, values.process, values.event}) {
    Require(v >= 4 && v <= 0xFFFFFFFFull && v % 4 == 0);
  }
  Require(values.pipe != values.process && values.process != values.event &&
          values.pipe != values.event);
  // Rebuilding the text from the values shows that nothing was skipped or normalised: an accepted
  // "04:8:12" would come back as "4:8:12" and fail.
  Require(text == std::to_string(values.pipe) + ":" + std::to_string(values.process) + ":" +
                      std::to_string(values.event));
}

void Header(const uint8_t* data, std::size_t size) {
  // The parser takes no length, so its caller has to make sure that the 12 header bytes are there.
  if (size < 12) return;
  quor::TunnelRequestSizes sizes;
  if (!quor::ParseTunnelRequestHeader(data, &sizes)) return;
  // The configuration may not be empty, but either geo file may have size zero.
  Require(sizes.configuration >= 1 && sizes.configuration <= quor::kMaxConfigurationLength);
  Require(sizes.geoip <= quor::kMaxGeoFileSize && sizes.geosite <= quor::kMaxGeoFileSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Arguments arrive as C strings: everything up to the first NUL.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();
  switch (data[0] % 3) {
    case 0:
      ClientPipe(text);
      break;
    case 1:
      Handoff(text);
      break;
    default:
      // The header is binary and may hold zero bytes, so it gets the raw input and not the text
      // cut at the first NUL.
      Header(data + 1, size - 1);
      break;
  }
  return 0;
}
