// The keywords a line of the log is known by: the leftmost occurrence of one
// of them begins at column 16.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/line_scan.h"

namespace kestravo {

enum class Keyword : uint8_t { kNone, kRemoteDate, kSystem, kHandshake, kCalling, kPolling };
constexpr int kKeywordCount = 6;

// Column 16, counted from 1, as an offset.
constexpr uint32_t kKeywordAt = 15;

// The text of each keyword; "" for kNone.
const char* KeywordText(Keyword keyword);

// The keyword whose leftmost occurrence in the `len` bytes at `text` begins
// at column 16, or kNone. The bytes after the line are read up to column 35
// (they are compared, never counted). Inline: every line of the log is
// classified.
inline Keyword KeywordOf(const unsigned char* text, uint32_t len);

namespace keywords_detail {

struct Spelling {
  const char* text;
  uint32_t len;
};
inline constexpr Spelling kSpelling[kKeywordCount] = {
    {"", 0},        {"Remote date/time is", 19}, {"System:", 7}, {"Handshake:", 10}, {"Calling", 7},
    {"Polling", 7},
};

// A line's one candidate is the keyword that begins with its letter at
// column 16: that takes the keywords' first letters to differ.
constexpr bool FirstLettersDiffer() {
  for (int a = 1; a < kKeywordCount; ++a) {
    for (int b = a + 1; b < kKeywordCount; ++b) {
      if (kSpelling[a].text[0] == kSpelling[b].text[0]) return false;
    }
  }
  return true;
}
static_assert(FirstLettersDiffer());

constexpr bool LengthsAsSpelt() {
  for (const Spelling& k : kSpelling) {
    uint32_t n = 0;
    while (k.text[n] != '\0') ++n;
    if (n != k.len || (k.len != 0 && k.len < 4) || kKeywordAt + k.len > 35) return false;
  }
  return true;
}
static_assert(LengthsAsSpelt(),
              "as long as spelt, four characters for the tail's compare, "
              "and no more read than column 35");

// Four bytes as a little- or big-endian load of them gives them.
constexpr uint32_t Chars4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<uint32_t>(static_cast<unsigned char>(p[i]));
    v |= std::endian::native == std::endian::little ? byte << (8 * i) : byte << (24 - 8 * i);
  }
  return v;
}

// Each keyword's first 16 characters (zero after its end) for one vector
// compare and the mask of those that count, its last four characters with
// their offset, and its first letter 16 times, to find it left of column
// 16. Entry 0 is for lines whose letter at column 16 begins no keyword: its
// length is more than a line has, so it never matches.
struct Pattern {
  unsigned char first16[16] = {};
  unsigned char firstLetter16[16] = {};
  uint32_t need = 0;
  uint32_t tail = 0, tailAt = 0;
  uint32_t len = 256;
};
inline constexpr std::array<Pattern, kKeywordCount> kPatterns = [] {
  std::array<Pattern, kKeywordCount> patterns{};
  for (int k = 1; k < kKeywordCount; ++k) {
    const Spelling& t = kSpelling[k];
    Pattern& p = patterns[k];
    p.len = t.len;
    p.need = t.len >= 16 ? 0xffffu : (1u << t.len) - 1;
    p.tailAt = t.len - 4;
    p.tail = Chars4(t.text + p.tailAt);
    for (uint32_t i = 0; i < 16 && i < t.len; ++i) p.first16[i] = t.text[i];
    for (unsigned char& c : p.firstLetter16) c = t.text[0];
  }
  return patterns;
}();

inline constexpr std::array<Keyword, 256> kByFirstLetter = [] {
  std::array<Keyword, 256> table{};
  for (int k = 1; k < kKeywordCount; ++k) {
    table[static_cast<unsigned char>(kSpelling[k].text[0])] = static_cast<Keyword>(k);
  }
  return table;
}();

inline uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// Whether an occurrence of `keyword`, which begins at column 16 of `text`,
// begins left of it too, in a line whose columns 1 to 15 hold its first
// letter. Out of line, and given only what the caller has at hand anyway:
// the loops that classify lines keep their registers for the common case.
[[gnu::cold]] bool FoundFurtherLeft(const unsigned char* text, Keyword keyword);

}  // namespace keywords_detail

// The letter at column 16 names the one candidate; one compare of 16
// characters (and of the last four of a longer keyword) tests it, and one
// compare of columns 1 to 15 with its first letter shows whether an
// occurrence may begin further left, which only odd lines then search for.
inline Keyword KeywordOf(const unsigned char* text, uint32_t len) {
  using namespace keywords_detail;
  const unsigned char* at = text + kKeywordAt;
  const Keyword candidate = kByFirstLetter[at[0]];
  const Pattern& p = kPatterns[static_cast<int>(candidate)];
  // Without a branch on what the line holds: a mailer's lines would keep
  // such a branch guessing wrong.
  const uint32_t whole = static_cast<uint32_t>((EqualBytes16(at, p.first16) & p.need) == p.need) &
                         static_cast<uint32_t>(Load32(at + p.tailAt) == p.tail) &
                         static_cast<uint32_t>(len >= kKeywordAt + p.len);
  const auto keyword = static_cast<Keyword>(static_cast<uint32_t>(candidate) & (0u - whole));
  const uint32_t firsts = EqualBytes16(text, p.firstLetter16) & 0x7fffu;
  if ((firsts & (0u - whole)) != 0 && FoundFurtherLeft(text, keyword)) [[unlikely]] {
    return Keyword::kNone;
  }
  return keyword;
}

}  // namespace kestravo
