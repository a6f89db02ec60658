// The trail's line writer and reader, and the redaction in front of them. The first byte picks
// the part:
// - 0: the rest is a value. Its line is whole (at most 4096 bytes, one line feed, at the end),
//   shows no control byte, C1 control, separator or bidirectional control raw, parses back, and
//   reads back as written unless it was cut or held stray bytes.
// - 1: the rest is a line as read from a file someone else wrote: parsed without harm.
// - 2: the rest is a secret (up to the first NUL) and a text around it: the text redacted with a
//   configuration that holds the secret (JSON-escaped) never shows it, decoded or as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/event_line.h"
#include "tunnel/error_redaction.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c < 0xE0  ? 2
                    : c >= 0xE0 && c < 0xF0  ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    unsigned char d = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d >= 0x90)) {
      return false;
    }
    i += n;
  }
  return true;
}

void CheckValue(const std::string& value) {
  std::string line = quor::FormatEventLine({2026, 3, 14, 15, 9, 26, 123},
                                           quor::EventLine("e").Text("k", value), 99, 7);
  Require(line.size() <= quor::kMaxEventLineBytes);
  Require(line.find('\n') == line.size() - 1);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    Require(c >= 0x20 && c != 0x7F);
    unsigned char d = static_cast<unsigned char>(line[i + 1]);
    Require(!(c == 0xC2 && d >= 0x80 && d <= 0x9F));
    if (c == 0xE2 && i + 2 < line.size()) {
      unsigned char e = static_cast<unsigned char>(line[i + 2]);
      Require(!(d == 0x80 && e >= 0xA8 && e <= 0xAE));
      Require(!(d == 0x81 && e >= 0xA6 && e <= 0xA9));
    }
  }
  quor::ParsedEvent parsed;
  Require(quor::ParseEventLine(line, &parsed));
  Require(parsed.event == "e" && parsed.Find("k") != nullptr);
  Require(*parsed.Find("seq") == "99" && *parsed.Find("dropped") == "7");
  Require(ValidUtf8(*parsed.Find("k")));
  bool cut = line.size() > quor::kMaxEventLineBytes - quor::kEventTrailFieldBytes - 16;
  if (!cut && ValidUtf8(value)) Require(*parsed.Find("k") == value);
}

void CheckRedaction(const uint8_t* data, std::size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (nul == nullptr) return;
  std::string secret(reinterpret_cast<const char*>(data), nul - data);
  std::string around(reinterpret_cast<const char*>(nul + 1), size - (nul + 1 - data));
  if (secret.size() < quor::kRedactedValueMinBytes || around.find('\0') != std::string::npos ||
      around.size() > 300) {
    return;
  }
  for (char c : secret) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return;
  }
  std::string escaped;
  for (char c : secret) {
    if (c == '"' || c == '\\' || c == '/') escaped += '\\';
    escaped += c;
  }
  std::string config = "{\"note\":\"" + escaped + "\"}";
  std::string text =
      around.substr(0, around.size() / 2) + secret + around.substr(around.size() / 2);
  char buffer[quor::kMaxRedactedText] = {};
  std::memcpy(buffer, text.data(), text.size());
  quor::RedactConfigurationValues(config.c_str(), buffer, sizeof buffer);
  // What survives must be made of the text's own bytes: a mark next to bytes like its own
  // ("<redacted>" then ">>>>") is not the secret, so each mark counts as one foreign byte.
  std::string out(buffer);
  for (std::size_t at = out.find(quor::kRedactedMark); at != std::string::npos;
       at = out.find(quor::kRedactedMark, at + 1)) {
    out.replace(at, sizeof quor::kRedactedMark - 1, "\x01");
  }
  Require(out.find(secret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      CheckValue(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
      break;
    case 1: {
      quor::ParsedEvent parsed;
      quor::ParseEventLine(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                           &parsed);
      break;
    }
    case 2:
      CheckRedaction(data + 1, size - 1);
      break;
  }
  return 0;
}
