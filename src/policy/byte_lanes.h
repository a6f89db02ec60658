// Several text bytes ("lanes") examined at once, so the scanner can step over plain string bytes
// and indentation in wide steps. Two kinds with one interface: 16 lanes in an SSE2 register where
// the target has SSE2 (every x86-64), and 8 lanes in a 64-bit word in plain C++ everywhere else.
//
// A Mask marks lanes. Its lowest marked lane is always exact and it is empty exactly when no
// lane matches; lanes above the lowest mark may be marked falsely (in a word, borrows and carries
// only travel upwards), so callers use only FirstLane. Nothing reads past kWidth bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUOR_POLICY_HAS_SSE2 1
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace quor::lanes {

inline unsigned LowestSetBit(uint64_t bits) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<unsigned>(__builtin_ctzll(bits));
#elif defined(_MSC_VER) && defined(_M_X64)
  unsigned long index;
  _BitScanForward64(&index, bits);
  return static_cast<unsigned>(index);
#else
  unsigned index = 0;
  while ((bits & 1) == 0) {
    bits >>= 1;
    ++index;
  }
  return index;
#endif
}

// Eight lanes in a 64-bit word, lane i holding byte i; a mark is the top bit (0x80) of a lane.
struct WordLanes {
  static constexpr std::size_t kWidth = 8;
  using Block = uint64_t;
  using Mask = uint64_t;

  static constexpr uint64_t kOnes = 0x0101010101010101ull;
  static constexpr uint64_t kHigh = 0x8080808080808080ull;
  static constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

  // Byte order spelled out, so lanes mean the same on every machine; compilers make this one
  // load or store on little-endian ones.
  static Block Load(const unsigned char* p) {
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
           uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 |
           uint64_t{p[7]} << 56;
  }

  // Lanes equal to `byte`, every lane exact.
  static Mask EqualExact(Block word, unsigned char byte) {
    uint64_t diff = word ^ (kOnes * byte);
    return ~(((diff & kLow7) + kLow7) | diff | kLow7);
  }

  static Mask Equal(Block word, unsigned char byte) {
    uint64_t diff = word ^ (kOnes * byte);
    return (diff - kOnes) & ~diff & kHigh;
  }

  // '"', '\', below 0x20, or 0x7F and above: where a string byte needs a decision of its own.
  static Mask StringStops(Block word) {
    uint64_t outside = (word - kOnes * 0x20) | (word + kOnes) | word;
    return (outside & kHigh) | Equal(word, '"') | Equal(word, '\\');
  }

  // '"', '\' or below 0x20: what still matters once the stored copy is full.
  static Mask StringEnds(Block word) {
    return ((word - kOnes * 0x20) & ~word & kHigh) | Equal(word, '"') | Equal(word, '\\');
  }

  static Mask NotSpaces(Block word) { return ~EqualExact(word, ' ') & kHigh; }

  // Writes the lanes with 'A'..'Z' folded to lower case; right in every lane below the first
  // string stop.
  static void StoreFolded(Block word, char* to) {
    uint64_t from_a = word + kOnes * (0x80 - 'A');
    uint64_t past_z = word + kOnes * (0x80 - 'Z' - 1);
    uint64_t folded = word | ((from_a & ~past_z & kHigh) >> 2);
    for (std::size_t i = 0; i < kWidth; ++i) to[i] = static_cast<char>(folded >> (8 * i));
  }

  static bool None(Mask mask) { return mask == 0; }
  static unsigned FirstLane(Mask mask) { return LowestSetBit(mask) >> 3; }
};

#ifdef QUOR_POLICY_HAS_SSE2
// Sixteen lanes in an SSE2 register; a mask is one bit per lane, every lane exact.
struct Sse2Lanes {
  static constexpr std::size_t kWidth = 16;
  using Block = __m128i;
  using Mask = uint32_t;

  static Block Load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }

  static Mask Marks(__m128i lanes) { return static_cast<Mask>(_mm_movemask_epi8(lanes)); }

  static __m128i QuoteOrBackslash(Block v) {
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  }

  static Mask StringStops(Block v) {
    // Signed, bytes 0x80 and above are negative: "below 0x20" takes them in as well.
    __m128i outside = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    return Marks(_mm_or_si128(outside, QuoteOrBackslash(v)));
  }

  static Mask StringEnds(Block v) {
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return Marks(_mm_or_si128(control, QuoteOrBackslash(v)));
  }

  static Mask NotSpaces(Block v) { return ~Marks(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))) & 0xFFFFu; }

  static void StoreFolded(Block v, char* to) {
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    __m128i folded = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), folded);
  }

  static bool None(Mask mask) { return mask == 0; }
  static unsigned FirstLane(Mask mask) { return LowestSetBit(mask); }
};
using NativeLanes = Sse2Lanes;
#else
using NativeLanes = WordLanes;
#endif

}  // namespace quor::lanes
