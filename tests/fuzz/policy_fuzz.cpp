// Fuzzes the configuration scanner on hostile text. Each input is copied into an allocation of
// exactly its length, so a read past the end is a finding. Beyond crashes it checks:
// - the explained run gives the worker's verdict, with a reason exactly when it refuses;
// - the string reader and the whitespace skipper, with either kind of lanes, match a plain
//   byte-at-a-time reading of the same rules wherever a string or whitespace begins, including
//   whether the copy was cut;
// - a string whose whole decoded text the deny rule refuses is refused on its copy too: either
//   the copy is refused or it was cut with too little kept to be judged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "policy/forbidden_text.h"
#include "policy/json_reader.h"
#include "policy/tunnel_config.h"

namespace {

using quor::JsonCursor;

void Check(bool condition) {
  if (!condition) std::abort();
}

int Hex(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

unsigned char Stored(uint32_t code) {
  if (code >= 'A' && code <= 'Z') return static_cast<unsigned char>(code + 0x20);
  if (code >= 0x20 && code <= 0x7E) return static_cast<unsigned char>(code);
  if (code == 0x212A) return 'k';
  if (code == 0x017F) return 's';
  return 0x01;
}

struct Reading {
  bool ok;
  std::string stored;
  std::size_t consumed;
  bool cut;
  std::string whole;  // every normalised byte, as if the copy had no limit
};

// The reader's rules one byte at a time, for the text from `p` (whitespace, then a string).
Reading ReadPlainly(const unsigned char* p, const unsigned char* end, std::size_t capacity) {
  const unsigned char* start = p;
  while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p == end || *p != '"') return {};
  ++p;
  std::string stored;
  std::string whole;
  for (;;) {
    if (p == end) return {};
    unsigned char b = *p++;
    uint32_t code = b;
    if (b == '"') break;
    if (b < 0x20) return {};
    if (b == '\\') {
      if (p == end) return {};
      unsigned char e = *p++;
      if (e == 'u') {
        if (end - p < 4) return {};
        code = 0;
        for (int i = 0; i < 4; ++i) {
          int digit = Hex(p[i]);
          if (digit < 0) return {};
          code = code << 4 | static_cast<uint32_t>(digit);
        }
        p += 4;
      } else if (std::strchr("bfnrt", e) != nullptr && e != 0) {
        code = 0;
      } else if (e == '\\' || e == '/' || e == '"') {
        code = e;
      } else {
        return {};
      }
    } else if (b == 0xE2 && end - p >= 2 && p[0] == 0x84 && p[1] == 0xAA) {
      p += 2;
      code = 0x212A;
    } else if (b == 0xC5 && end - p >= 1 && p[0] == 0xBF) {
      p += 1;
      code = 0x017F;
    }
    whole += static_cast<char>(Stored(code));
    if (stored.size() + 1 < capacity) stored += static_cast<char>(Stored(code));
  }
  bool cut = whole.size() != stored.size();
  return {true, stored, static_cast<std::size_t>(p - start), cut, whole};
}

template <typename Lanes>
void CompareReader(const char* text, const char* from, const char* end) {
  for (std::size_t capacity : {std::size_t{64}, std::size_t{96}, std::size_t{17}}) {
    Reading plain = ReadPlainly(reinterpret_cast<const unsigned char*>(from),
                                reinterpret_cast<const unsigned char*>(end), capacity);
    char buffer[96];
    std::string_view view;
    bool cut = false;
    quor::PolicyRejection rejection{};
    quor::JsonExplanation explanation{text, &rejection, false};
    JsonCursor cursor{from, end, &explanation};
    quor::json_detail::SkipJsonWhitespaceWith<Lanes>(cursor);
    bool ok =
        quor::json_detail::ReadJsonStringHereWith<Lanes>(cursor, buffer, capacity, &view, &cut);
    Check(ok == plain.ok);
    Check(ok != explanation.recorded);
    if (ok) {
      Check(view == plain.stored);
      Check(cut == plain.cut);
      Check(buffer[view.size()] == 0);
      Check(static_cast<std::size_t>(cursor.current - from) == plain.consumed);
      if (quor::IsForbiddenString(plain.whole)) {
        Check(quor::IsForbiddenString(view) || (cut && quor::CutTooShortToJudge(view)));
      }
      if (!cut) Check(quor::IsForbiddenString(view) == quor::IsForbiddenString(plain.whole));
    }
  }
}

template <typename Lanes>
void CompareWhitespace(const char* from, const char* end) {
  JsonCursor cursor{from, end, nullptr};
  quor::json_detail::SkipJsonWhitespaceWith<Lanes>(cursor);
  const char* p = from;
  while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  Check(cursor.current == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> text(new char[size]);
  if (size != 0) std::memcpy(text.get(), data, size);
  const char* end = text.get() + size;

  bool verdict = quor::CheckTunnelConfig(text.get(), size);
  quor::PolicyRejection rejection{quor::PolicyReason::kExpectedObject, size + 1};
  bool explained = quor::CheckTunnelConfig(text.get(), size, &rejection);
  Check(verdict == explained);
  if (!explained) {
    Check(rejection.offset <= size);
    Check(std::strcmp(quor::PolicyReasonText(rejection.reason), "unknown") != 0);
  }

  // The wide steps against the plain reading, where strings and whitespace begin.
  int strings = 0;
  int runs = 0;
  for (const char* p = text.get(); p != end && (strings < 8 || runs < 8); ++p) {
    if (*p == '"' && strings++ < 8) {
      CompareReader<quor::lanes::WordLanes>(text.get(), p, end);
      CompareReader<quor::lanes::NativeLanes>(text.get(), p, end);
    }
    if (*p == ' ' && runs++ < 8) {
      CompareWhitespace<quor::lanes::WordLanes>(p, end);
      CompareWhitespace<quor::lanes::NativeLanes>(p, end);
    }
  }
  return 0;
}
