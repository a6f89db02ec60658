#include "common/event_line.h"

#include <cstdio>

#include "common/utf.h"

namespace quor {
namespace {

// What is left for the fields: the time, its space and the line feed take the rest.
constexpr std::size_t kBodyBudget = kMaxEventLineBytes - kEventTimeBytes - 2;

// The length of the valid UTF-8 sequence at `at` (overlong forms, surrogates and values above
// U+10FFFF excluded), or 0.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(at + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;
  if (lead == 0xED && second >= 0xA0) return 0;
  if (lead == 0xF0 && second < 0x90) return 0;
  if (lead == 0xF4 && second >= 0x90) return 0;
  return length;
}

// The escaped form of the one character (or stray byte) at `at`; `consumed` source bytes.
std::string EscapeAt(std::string_view text, std::size_t at, std::size_t* consumed) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  *consumed = 1;
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  std::size_t length = Utf8SequenceAt(text, at);
  if (c < 0x20 || c == 0x7F || length == 0) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    return hex;
  }
  *consumed = length;
  return std::string(text.substr(at, length));
}

bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7F) return true;
    std::size_t length = Utf8SequenceAt(value, i);
    if (length == 0) return true;
    i += length - 1;
  }
  return false;
}

}  // namespace

EventLine::EventLine(const char* event) : body_(event) {}

EventLine& EventLine::Number(const char* key, uint64_t value) {
  return Text(key, std::to_string(value));
}

EventLine& EventLine::Text(const char* key, std::string_view value) {
  std::string field = std::string(" ") + key + "=";
  // Nothing of a field that does not even fit its name.
  if (body_.size() + field.size() + 2 + sizeof kEventValueCutMark > kBodyBudget) return *this;
  if (!NeedsQuotes(value) && body_.size() + field.size() + value.size() <= kBodyBudget) {
    body_ += field;
    body_ += value;
    return *this;
  }
  std::string quoted = "\"";
  std::size_t room = kBodyBudget - body_.size() - field.size() - 2;  // the two quotes
  bool cut = false;
  for (std::size_t at = 0; at < value.size();) {
    std::size_t consumed = 0;
    std::string piece = EscapeAt(value, at, &consumed);
    // Room is kept for the mark unless this piece is the last one and fits.
    std::size_t left_after = quoted.size() - 1 + piece.size();
    bool last = at + consumed == value.size();
    if (left_after > room || (!last && left_after + sizeof kEventValueCutMark - 1 > room)) {
      cut = true;
      break;
    }
    quoted += piece;
    at += consumed;
  }
  if (cut) quoted += kEventValueCutMark;
  quoted += '"';
  body_ += field;
  body_ += quoted;
  return *this;
}

EventLine& EventLine::Wide(const char* key, const char16_t* value) {
  return Text(key, Utf16ToUtf8Lossy(value));
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '"' || text[at] == '\\') {
      out += text[at++];
      continue;
    }
    std::size_t consumed = 0;
    out += EscapeAt(text, at, &consumed);
    at += consumed;
  }
  return out;
}

std::string FormatEventLine(const os::UtcTime& t, const EventLine& line) {
  char time[32];
  std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<unsigned>(t.year % 10000), static_cast<unsigned>(t.month % 100),
                static_cast<unsigned>(t.day % 100), static_cast<unsigned>(t.hour % 100),
                static_cast<unsigned>(t.minute % 100), static_cast<unsigned>(t.second % 100),
                static_cast<unsigned>(t.milliseconds % 1000));
  std::string text = time;
  text += ' ';
  text += line.body();
  text += '\n';
  return text;
}

const std::string* ParsedEvent::Find(std::string_view key) const {
  for (const auto& field : fields) {
    if (field.first == key) return &field.second;
  }
  return nullptr;
}

bool ParseEventLine(std::string_view line, ParsedEvent* event) {
  *event = ParsedEvent{};
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kEventTimeBytes + 2 || line[kEventTimeBytes - 1] != 'Z' ||
      line[kEventTimeBytes] != ' ' || line[4] != '-' || line[10] != 'T') {
    return false;
  }
  event->time = std::string(line.substr(0, kEventTimeBytes));
  std::size_t at = kEventTimeBytes + 1;
  std::size_t end = line.find(' ', at);
  event->event = std::string(line.substr(at, end - at));
  if (event->event.empty()) return false;
  at = end;
  while (at != std::string_view::npos && at < line.size()) {
    ++at;  // the space
    std::size_t equals = line.find('=', at);
    if (equals == std::string_view::npos || equals == at) return false;
    std::string key(line.substr(at, equals - at));
    at = equals + 1;
    std::string value;
    if (at < line.size() && line[at] == '"') {
      ++at;
      bool closed = false;
      while (at < line.size()) {
        char c = line[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\' || at >= line.size()) {
          value += c;
          continue;
        }
        char escaped = line[at++];
        switch (escaped) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case 'x':
            value += "\\x";
            break;
          default:
            value += escaped;
        }
      }
      if (!closed || (at < line.size() && line[at] != ' ')) return false;
    } else {
      std::size_t space = line.find(' ', at);
      std::size_t stop = space == std::string_view::npos ? line.size() : space;
      value = std::string(line.substr(at, stop - at));
      at = stop;
    }
    event->fields.emplace_back(std::move(key), std::move(value));
    if (at >= line.size()) break;
  }
  return true;
}

}  // namespace quor
