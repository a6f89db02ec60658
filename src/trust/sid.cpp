/*
 * Reads SIDs as bounded bytes, without calling the system. IsValidSid is the gate: comparison and
 * formatting pass through it before they touch sub-authorities.
 */
#include "trust/sid.h"

namespace quor {
namespace {

constexpr std::size_t kSidHeaderSize = 8;

uint32_t ReadLittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

bool IsValidSid(SidBytes sid) {
  // The header must be readable before SidLength may look at the count byte.
  if (sid.data == nullptr || sid.available < kSidHeaderSize) return false;
  if (sid.data[0] != 1 || sid.data[1] > kSidMaxSubAuthorities) return false;
  return SidLength(sid) <= sid.available;
}

// Needs a readable count byte; two sub-authorities give 8 + 4 * 2 = 16 bytes.
std::size_t SidLength(SidBytes sid) {
  return kSidHeaderSize + 4 * std::size_t{sid.data[1]};
}

// Bytes in `available` beyond the SID's own length are ignored.
bool SidEquals(SidBytes a, SidBytes b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return false;
  std::size_t length = SidLength(a);
  if (SidLength(b) != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (a.data[i] != b.data[i]) return false;
  }
  return true;
}

bool FormatSid(SidBytes sid, SidText* text) {
  text->Clear();
  if (!IsValidSid(sid)) return false;
  uint64_t authority = 0;
  // Big-endian, unlike the sub-authorities: bytes 0, 0, 0, 0, 0, 5 give authority 5.
  for (std::size_t i = 2; i < 8; ++i) authority = (authority << 8) | sid.data[i];
  bool ok = text->Append("S-1-");
  if (authority >> 32 == 0) {
    ok = ok && text->AppendDecimal(authority);
  } else {
    ok = ok && text->Append("0x") && text->AppendHex(authority, 12);
  }
  for (std::size_t i = 0; i < sid.data[1]; ++i) {
    ok = ok && text->Append('-') &&
         text->AppendDecimal(ReadLittleEndian32(sid.data + kSidHeaderSize + 4 * i));
  }
  if (!ok) text->Clear();
  return ok;
}

}  // namespace quor
