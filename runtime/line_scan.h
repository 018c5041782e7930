// Finding line ends a block of bytes at a time, the search every line of a
// log goes through, and the byte compares that classify a line: with the
// processor's vector compares where it has them, else portably.
#pragma once

#include <bit>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestravo {

// Bytes looked at by one search. Most log lines are shorter: for them one
// fixed-size search finds the end, without the branches on the length that
// a mailer's lines of varying length keep mispredicting.
constexpr uint32_t kLineScan = 64;

// The bytes of x that are zero, as 0x80 in each such byte and 0 elsewhere
// (each byte tested apart, so no carry crosses from one into the next).
inline uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fu;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Bit i set when p[i] is CR or LF, for the kLineScan bytes at p; any machine.
inline uint64_t LineEndsPortable(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  uint64_t mask = 0;
  for (uint32_t i = 0; i < kLineScan; i += 8) {
    uint64_t word = 0;
    for (uint32_t k = 0; k < 8; ++k) word |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    const uint64_t ends = ZeroBytes(word ^ (13 * kOnes)) | ZeroBytes(word ^ (10 * kOnes));
    // The marker bits, one in each byte, gathered into the top byte.
    mask |= ((ends >> 7) * 0x0102040810204080u) >> 56 << i;
  }
  return mask;
}

// The same with the processor's vector compares where it has them.
inline uint64_t LineEnds(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(13);
  const __m128i lf = _mm_set1_epi8(10);
  uint64_t mask = 0;
  for (uint32_t i = 0; i < kLineScan; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf));
    mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hits))) << i;
  }
  return mask;
#else
  return LineEndsPortable(p);
#endif
}

// Offset of the first CR or LF in the `n` bytes at p, or n. Up to
// kLineScan - 1 bytes after them are read.
inline uint32_t FindLineEnd(const unsigned char* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i += kLineScan) {
    const uint64_t bits = LineEnds(p + i);
    if (bits != 0) {
      const uint32_t at = i + static_cast<uint32_t>(std::countr_zero(bits));
      return at < n ? at : n;
    }
  }
  return n;
}

// Bit i set when a[i] == b[i], for the 16 bytes at a and at b; any machine.
inline uint32_t EqualBytes16Portable(const unsigned char* a, const unsigned char* b) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < 16; ++i) mask |= static_cast<uint32_t>(a[i] == b[i]) << i;
  return mask;
}

// Bit i set when p[i] == c, for the 16 bytes at p; any machine.
inline uint32_t BytesEqualTo16Portable(const unsigned char* p, unsigned char c) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < 16; ++i) mask |= static_cast<uint32_t>(p[i] == c) << i;
  return mask;
}

// The same two with the processor's vector compares where it has them.
inline uint32_t EqualBytes16(const unsigned char* a, const unsigned char* b) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
#else
  return EqualBytes16Portable(a, b);
#endif
}

inline uint32_t BytesEqualTo16(const unsigned char* p, unsigned char c) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c)))));
#else
  return BytesEqualTo16Portable(p, c);
#endif
}

// Marks the line ends of `count` blocks of kLineScan bytes from p on: word i
// gets LineEnds of the block at p + i * kLineScan, or 0 when that block
// begins at or after `end`. Bytes up to kLineScan - 1 past `end` are read.
// Uses the widest vector compares the processor has.
void MarkLineEnds(const unsigned char* p, const unsigned char* end, uint64_t* words,
                  uint32_t count);

// The ways MarkLineEnds may go, for tests to hold against each other: with
// LineEndsPortable, with LineEnds, and with AVX2 compares (null where the
// processor lacks them).
using LineEndMarker = void (*)(const unsigned char*, const unsigned char*, uint64_t*, uint32_t);
void MarkLineEndsPortable(const unsigned char* p, const unsigned char* end, uint64_t* words,
                          uint32_t count);
void MarkLineEndsVector(const unsigned char* p, const unsigned char* end, uint64_t* words,
                        uint32_t count);
LineEndMarker Avx2LineEndMarker();

}  // namespace kestravo
