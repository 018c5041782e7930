#include "app/keywords.h"

#include <array>
#include <cstring>

#include "runtime/line_scan.h"

namespace kestravo {

namespace {

struct KeywordSpelling {
  const char* text;
  uint32_t len;
};
constexpr KeywordSpelling kSpelling[kKeywordCount] = {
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

constexpr bool LengthsMatch() {
  for (const KeywordSpelling& k : kSpelling) {
    uint32_t n = 0;
    while (k.text[n] != '\0') ++n;
    if (n != k.len || (k.len != 0 && k.len < 4)) return false;
  }
  return true;
}
static_assert(LengthsMatch(), "lengths as spelt, and four characters for the compare of a tail");

constexpr std::array<Keyword, 256> kByFirstLetter = [] {
  std::array<Keyword, 256> table{};
  for (int k = 1; k < kKeywordCount; ++k) {
    table[static_cast<unsigned char>(kSpelling[k].text[0])] = static_cast<Keyword>(k);
  }
  return table;
}();

uint32_t Load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Each keyword's first 16 characters (zero after its end) for one vector
// compare and the mask of those that count, its last four characters with
// their offset, and its first letter 16 times, to find it left of column
// 16. Entry 0 is for lines whose letter at column 16 begins no keyword: its
// length is more than a line has, so it never matches.
struct KeywordPattern {
  unsigned char first16[16] = {};
  unsigned char firstLetter16[16] = {};
  uint32_t need = 0;
  uint32_t tail = 0, tailAt = 0;
  uint32_t len = 256;
};
using KeywordPatterns = std::array<KeywordPattern, kKeywordCount>;
const KeywordPatterns kPatterns = [] {
  KeywordPatterns patterns{};
  for (int k = 1; k < kKeywordCount; ++k) {
    const KeywordSpelling& t = kSpelling[k];
    KeywordPattern& p = patterns[k];
    p.len = t.len;
    p.need = t.len >= 16 ? 0xffffu : (1u << t.len) - 1;
    p.tailAt = t.len - 4;
    p.tail = Load32(t.text + p.tailAt);
    std::memcpy(p.first16, t.text, t.len < 16 ? t.len : 16);
    std::memset(p.firstLetter16, t.text[0], 16);
  }
  return patterns;
}();

// Whether an occurrence of the `len` bytes at `at` begins left of `at`, in
// a line whose columns 1 to 15 hold their first letter.
[[gnu::noinline]] bool FoundFurtherLeft(const unsigned char* text, const unsigned char* at,
                                        uint32_t len) {
  for (const unsigned char* q = text; q < at; ++q) {
    q = static_cast<const unsigned char*>(std::memchr(q, at[0], at - q));
    if (q == nullptr) return false;
    if (std::memcmp(q, at, len) == 0) return true;
  }
  return false;
}

}  // namespace

const char* KeywordText(Keyword keyword) { return kSpelling[static_cast<int>(keyword)].text; }

// The letter at column 16 names the one candidate; one compare of 16
// characters (and of the last four of a longer keyword) tests it, and one
// compare of columns 1 to 15 with its first letter shows whether an
// occurrence may begin further left, which only odd lines then search for.
Keyword KeywordOf(const unsigned char* text, uint32_t len) {
  const unsigned char* at = text + kKeywordAt;
  const auto candidate = kByFirstLetter[at[0]];
  const KeywordPattern& p = kPatterns[static_cast<int>(candidate)];
  const bool whole = (EqualBytes16(at, p.first16) & p.need) == p.need &&
                     Load32(at + p.tailAt) == p.tail && len >= kKeywordAt + p.len;
  if (!whole) return Keyword::kNone;
  if ((EqualBytes16(text, p.firstLetter16) & 0x7fffu) != 0 && FoundFurtherLeft(text, at, p.len))
      [[unlikely]] {
    return Keyword::kNone;
  }
  return candidate;
}

}  // namespace kestravo
