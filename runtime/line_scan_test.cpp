/*
 * Checks the fast line-end searches and 16-byte compares against plain byte loops over seeded
 * random bytes, so a failing seed gives the same data again. The line-end test compares single
 * blocks first, then hands the same data to each marker with an end that varies by seed.
 */
#include "runtime/line_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kestravo {
namespace {

// Random bytes, mostly the ones that matter: CR, LF and their neighbours.
std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
  // 0x8d and 0x8a are CR and LF with the top bit set: a search that looked at the low bits alone
  // would take them for line ends.
  static const unsigned char kLikely[] = {13, 10, 12, 14, 9, 11, 0, 0xff, 0x8d, 0x8a, 'a'};
  std::mt19937 rng(seed);
  std::vector<unsigned char> bytes(n);
  for (unsigned char& b : bytes) {
    b = rng() % 2 ? kLikely[rng() % sizeof kLikely] : static_cast<unsigned char>(rng());
  }
  return bytes;
}

uint64_t Expected(const unsigned char* p) {
  uint64_t mask = 0;
  for (uint32_t i = 0; i < kLineScan; ++i)
    mask |= static_cast<uint64_t>(p[i] == 13 || p[i] == 10) << i;
  return mask;
}

TEST(LineScan, EveryWayMarksTheSameLineEnds) {
  std::vector<LineEndMarker> markers = {MarkLineEndsPortable, MarkLineEndsVector, MarkLineEnds};
  if (Avx2LineEndMarker() != nullptr) markers.push_back(Avx2LineEndMarker());
  constexpr uint32_t kBlocks = 40;
  for (unsigned seed = 1; seed <= 50; ++seed) {
    // The 7 spare bytes cover the shift of up to 6 below, so the last block stays inside the
    // vector.
    const std::vector<unsigned char> bytes = Bytes(kBlocks * kLineScan + 7, seed);
    const unsigned char* p = bytes.data() + seed % 7;  // any alignment
    for (uint32_t i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(LineEndsPortable(p + i * kLineScan), Expected(p + i * kLineScan));
      ASSERT_EQ(LineEnds(p + i * kLineScan), Expected(p + i * kLineScan));
    }
    // Blocks that begin at or after `end` stay clear, whatever they hold.
    const unsigned char* end = p + (seed % kBlocks) * kLineScan + seed % kLineScan;
    for (LineEndMarker mark : markers) {
      uint64_t words[kBlocks];
      mark(p, end, words, kBlocks);
      for (uint32_t i = 0; i < kBlocks; ++i) {
        const unsigned char* block = p + i * kLineScan;
        // With seed 1, end is p + 65: block 1 begins at 64 and is marked whole, bytes past end
        // included, while blocks 2 to 39 must give 0.
        ASSERT_EQ(words[i], block < end ? Expected(block) : 0) << "seed " << seed << " block " << i;
      }
    }
  }
}

TEST(LineScan, ByteComparesMatchTheirPortableForms) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    const std::vector<unsigned char> a = Bytes(16, seed), b = Bytes(16, seed + 1000);
    std::vector<unsigned char> half = a;
    // Odd places stay equal to a, so the expected mask mixes set bits with mostly clear ones.
    for (size_t i = 0; i < 16; i += 2) half[i] = b[i];
    const std::vector<unsigned char>* others[] = {&a, &b, &half};
    for (const std::vector<unsigned char>* other : others) {
      ASSERT_EQ(EqualBytes16(a.data(), other->data()),
                EqualBytes16Portable(a.data(), other->data()));
    }
    EXPECT_EQ(EqualBytes16(a.data(), a.data()), 0xffffu);
    for (unsigned char c : {a[0], a[15], static_cast<unsigned char>(13), b[3]}) {
      ASSERT_EQ(BytesEqualTo16(a.data(), c), BytesEqualTo16Portable(a.data(), c));
    }
  }
}

}  // namespace
}  // namespace kestravo
