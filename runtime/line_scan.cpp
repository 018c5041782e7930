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

void MarkWith(uint64_t (*ends)(const unsigned char*), const unsigned char* p, const unsigned char* end,
              uint64_t* words, uint32_t count) {
  const uint32_t marked = BlocksBefore(p, end, count);
  for (uint32_t i = 0; i < marked; ++i, p += kLineScan) words[i] = ends(p);
  for (uint32_t i = marked; i < count; ++i) words[i] = 0;
}

#if defined(KESTRAVO_X86)
// Two compares of 32 bytes where the processor has them (chosen at run time,
// so the program still runs on one without).
[[gnu::target("avx2")]] uint64_t LineEndsAvx2(const unsigned char* p) {
  const __m256i cr = _mm256_set1_epi8(13);
  const __m256i lf = _mm256_set1_epi8(10);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const auto lowHits = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(low, cr), _mm256_cmpeq_epi8(low, lf))));
  const auto highHits = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(high, cr), _mm256_cmpeq_epi8(high, lf))));
  return static_cast<uint64_t>(highHits) << 32 | lowHits;
}

[[gnu::target("avx2")]] void MarkAvx2(const unsigned char* p, const unsigned char* end, uint64_t* words,
                                      uint32_t count) {
  const uint32_t marked = BlocksBefore(p, end, count);
  for (uint32_t i = 0; i < marked; ++i, p += kLineScan) words[i] = LineEndsAvx2(p);
  for (uint32_t i = marked; i < count; ++i) words[i] = 0;
}
#endif

}  // namespace

void MarkLineEndsPortable(const unsigned char* p, const unsigned char* end, uint64_t* words, uint32_t count) {
  MarkWith(LineEndsPortable, p, end, words, count);
}

void MarkLineEndsVector(const unsigned char* p, const unsigned char* end, uint64_t* words, uint32_t count) {
  MarkWith(LineEnds, p, end, words, count);
}

LineEndMarker Avx2LineEndMarker() {
#if defined(KESTRAVO_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return MarkAvx2;
#endif
  return nullptr;
}

void MarkLineEnds(const unsigned char* p, const unsigned char* end, uint64_t* words, uint32_t count) {
  static const LineEndMarker chosen = Avx2LineEndMarker() ? Avx2LineEndMarker() : MarkLineEndsVector;
  chosen(p, end, words, count);
}

}  // namespace kestravo
