#include "runtime/line_scan.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTRAVO_X86 1
#endif

namespace kestravo {

namespace {

// How many of `count` blocks from p on begin before `end`.
uint32_t BlocksBefore(const unsigned char* p, const unsigned char* end, uint32_t count) {
  if (p >= end) return 0;
  const auto blocks = static_cast<uint64_t>(end - p + kLineScan - 1) / kLineScan;
  return blocks < count ? static_cast<uint32_t>(blocks) : count;
}

void MarkWith(uint64_t (*ends)(const unsigned char*), const unsigned char* p,
              const unsigned char* end, uint64_t* words, uint32_t count) {
  const uint32_t marked = BlocksBefore(p, end, count);
  for (uint32_t i = 0; i < marked; ++i, p += kLineScan) words[i] = ends(p);
  for (uint32_t i = marked; i < count; ++i) words[i] = 0;
}

#if defined(KESTRAVO_X86)
// The same with AVX2 where the processor has it (chosen at run time, so
// the program still runs on one without). One byte shuffle and one compare
// test 32 bytes for both: the shuffle gives, for each byte, the one line-end
// byte with its low four bits (or a byte that has other low bits), and a
// byte with its top bit set gets 0, which it is not.
[[gnu::target("avx2")]] uint64_t LineEndsAvx2(const unsigned char* p) {
  const __m256i ends = _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 13, 0, 0,  //
                                        -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 13, 0, 0);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const auto lowHits = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ends, low), low)));
  const auto highHits = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ends, high), high)));
  return static_cast<uint64_t>(highHits) << 32 | lowHits;
}

[[gnu::target("avx2")]] void MarkAvx2(const unsigned char* p, const unsigned char* end,
                                      uint64_t* words, uint32_t count) {
  const uint32_t marked = BlocksBefore(p, end, count);
  for (uint32_t i = 0; i < marked; ++i, p += kLineScan) words[i] = LineEndsAvx2(p);
  for (uint32_t i = marked; i < count; ++i) words[i] = 0;
}
#endif

}  // namespace

void MarkLineEndsPortable(const unsigned char* p, const unsigned char* end, uint64_t* words,
                          uint32_t count) {
  MarkWith(LineEndsPortable, p, end, words, count);
}

void MarkLineEndsVector(const unsigned char* p, const unsigned char* end, uint64_t* words,
                        uint32_t count) {
  MarkWith(LineEnds, p, end, words, count);
}

LineEndMarker Avx2LineEndMarker() {
#if defined(KESTRAVO_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return MarkAvx2;
#endif
  return nullptr;
}

void MarkLineEnds(const unsigned char* p, const unsigned char* end, uint64_t* words,
                  uint32_t count) {
  static const LineEndMarker chosen =
      Avx2LineEndMarker() ? Avx2LineEndMarker() : MarkLineEndsVector;
  chosen(p, end, words, count);
}

}  // namespace kestravo
