#include "common/event_line.h"

#include <cstdio>

#include "common/utf.h"

namespace quor {
namespace {

// What is left for the fields: the time, its space, the trail's own seq= and dropped= fields
// and the line feed take the rest.
constexpr std::size_t kBodyBudget =
    kMaxEventLineBytes - kEventTimeBytes - 2 - kEventTrailFieldBytes;

// The length of the valid UTF-8 sequence at `at` (overlong forms, surrogates and values above
// U+10FFFF excluded), or 0.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Leads 0x80 to 0xC1 get length 0: they are continuation bytes, or could only start an overlong
  // two-byte form.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(at + 1);
  // The second byte settles what the lead leaves open: E0 80 would be overlong, ED A0 a surrogate,
  // F0 80 overlong again, and F4 90 would start U+110000.
  if (lead == 0xE0 && second < 0xA0) return 0;
  if (lead == 0xED && second >= 0xA0) return 0;
  if (lead == 0xF0 && second < 0x90) return 0;
  if (lead == 0xF4 && second >= 0x90) return 0;
  return length;
}

// Code points a viewer would act on rather than show: C1 controls, line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates (a reversed file name).
bool IsFormatCharacter(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

uint32_t DecodeUtf8(std::string_view text, std::size_t at, std::size_t length) {
  auto byte = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(text[i]));
  };
  if (length == 2) return ((byte(at) & 0x1F) << 6) | (byte(at + 1) & 0x3F);
  if (length == 3) {
    return ((byte(at) & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
  }
  return 0;  // four-byte sequences are never format characters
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
  if (length > 1 && length < 4) {
    uint32_t code = DecodeUtf8(text, at, length);
    if (IsFormatCharacter(code)) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
      return escaped;
    }
  }
  return std::string(text.substr(at, length));
}

bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7F) return true;
    std::size_t length = Utf8SequenceAt(value, i);
    if (length == 0) return true;
    if (length > 1 && length < 4 && IsFormatCharacter(DecodeUtf8(value, i, length))) return true;
    i += length - 1;
  }
  return false;
}

// Where the longest tail of `value` (from `from` on) whose escaped form fits `room` begins:
// escaped from the start of each character, so a sequence or an escape is never split.
std::size_t TailStart(std::string_view value, std::size_t from, std::size_t room) {
  std::vector<std::size_t> starts;
  std::vector<std::size_t> sizes;
  for (std::size_t at = from; at < value.size();) {
    std::size_t consumed = 0;
    sizes.push_back(EscapeAt(value, at, &consumed).size());
    starts.push_back(at);
    at += consumed;
  }
  std::size_t used = 0;
  std::size_t start = value.size();
  for (std::size_t i = starts.size(); i-- > 0;) {
    if (used + sizes[i] > room) break;
    used += sizes[i];
    start = starts[i];
  }
  return start;
}

// The UTF-8 of `code`; a surrogate half becomes U+FFFD.
void AppendUtf8(uint32_t code, std::string* out) {
  if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// After "\x" (two digits) or "\u" (four) at `at`: appends what the escape stands for and
// returns where reading goes on. A byte below 0x80 is itself; any other \xHH was a stray byte,
// read back as U+FFFD so that the value stays UTF-8. Without its digits, the escape is kept as
// it was.
std::size_t ReadHexEscape(std::string_view line, std::size_t at, std::size_t digits,
                          std::string* value) {
  uint32_t code = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char d = at + i < line.size() ? line[at + i] : 0;
    int v = d >= '0' && d <= '9'   ? d - '0'
            : d >= 'a' && d <= 'f' ? d - 'a' + 10
            : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                   : -1;
    if (v < 0) {
      *value += digits == 2 ? "\\x" : "\\u";
      return at;
    }
    code = code * 16 + static_cast<uint32_t>(v);
  }
  AppendUtf8(digits == 2 && code >= 0x80 ? 0xFFFD : code, value);
  return at + digits;
}

}  // namespace

EventLine::EventLine(const char* event) : body_(event) {}

// Goes through Text for its budget check; digits never need quotes.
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
  std::size_t room = kBodyBudget - body_.size() - field.size() - 2;  // the two quotes
  std::string quoted;
  quoted.reserve(value.size() + 2 < room ? value.size() + 2 : room + 2);
  quoted += '"';
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t consumed = 0;
    std::string piece = EscapeAt(value, at, &consumed);
    if (quoted.size() - 1 + piece.size() > room) break;
    quoted += piece;
    at += consumed;
  }
  if (at < value.size()) {
    // Too long: a quarter of the room keeps the head, the rest the tail, where an error's last
    // words (the part that names what failed) are. Whole characters and escapes on both sides.
    std::size_t keep = room - (sizeof kEventValueCutMark - 1);
    std::size_t head_room = keep / 4;
    quoted.assign(1, '"');
    std::size_t head_end = 0;
    while (head_end < value.size()) {
      std::size_t consumed = 0;
      std::string piece = EscapeAt(value, head_end, &consumed);
      if (quoted.size() - 1 + piece.size() > head_room) break;
      quoted += piece;
      head_end += consumed;
    }
    std::size_t tail_room = keep - (quoted.size() - 1);
    std::size_t tail_start = TailStart(value, head_end, tail_room);
    quoted += kEventValueCutMark;
    for (std::size_t i = tail_start; i < value.size();) {
      std::size_t consumed = 0;
      quoted += EscapeAt(value, i, &consumed);
      i += consumed;
    }
  }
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

EventLine& EventLine::Time(const char* key, const os::UtcTime& t) {
  char time[32];
  std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<unsigned>(t.year % 10000), static_cast<unsigned>(t.month % 100),
                static_cast<unsigned>(t.day % 100), static_cast<unsigned>(t.hour % 100),
                static_cast<unsigned>(t.minute % 100), static_cast<unsigned>(t.second % 100));
  return Text(key, time);
}

std::string FormatEventLine(const os::UtcTime& t, const EventLine& line, uint64_t seq,
                            uint64_t dropped) {
  char time[32];
  std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<unsigned>(t.year % 10000), static_cast<unsigned>(t.month % 100),
                static_cast<unsigned>(t.day % 100), static_cast<unsigned>(t.hour % 100),
                static_cast<unsigned>(t.minute % 100), static_cast<unsigned>(t.second % 100),
                static_cast<unsigned>(t.milliseconds % 1000));
  const std::string& body = line.body();
  std::size_t name_end = body.find(' ');
  if (name_end == std::string::npos) name_end = body.size();
  std::string text;
  text.reserve(kEventTimeBytes + body.size() + kEventTrailFieldBytes + 2);
  text += time;
  text += ' ';
  text.append(body, 0, name_end);
  if (seq != 0) {
    text += " seq=";
    text += std::to_string(seq);
  }
  if (dropped != 0) {
    text += " dropped=";
    text += std::to_string(dropped);
  }
  text.append(body, name_end, std::string::npos);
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
  if (!ParseEventBody(line.substr(kEventTimeBytes + 1), event)) return false;
  event->time = std::string(line.substr(0, kEventTimeBytes));
  return true;
}

bool ParseEventBody(std::string_view line, ParsedEvent* event) {
  *event = ParsedEvent{};
  std::size_t at = 0;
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
            at = ReadHexEscape(line, at, 2, &value);
            break;
          case 'u':
            at = ReadHexEscape(line, at, 4, &value);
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
