/*
 * Exercises the counted strings at their edges: lengths of 0 and 255, positions before 1 and past
 * the end, and zero or negative counts. Inputs are built with Str and results turned back with S,
 * so contents compare as ordinary strings and a mismatch prints readably. Most tests run a table
 * through one function.
 */
#include "runtime/counted_string.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravo {
namespace {

std::string S(const CountedString& s) { return std::string(s.View()); }

TEST(CountedString, StoreCutsToTheMaximum) {
  struct Case {
    std::string source;
    int maximum;
    std::string expected;
  } cases[] = {
      {"ABCDEF", 4, "ABCD"},
      {"ABC", 4, "ABC"},
      {"ABCD", 4, "ABCD"},
      {"", 1, ""},
      {std::string(255, 'x'), 255, std::string(255, 'x')},
      {"AB", 1, "A"},
  };
  for (const Case& c : cases) {
    // Longer than the short results, so a length or tail left over from before would show.
    CountedString dest = Str("previous contents");
    StrStore(Str(c.source), dest, c.maximum);
    EXPECT_EQ(S(dest), c.expected) << c.source << " max " << c.maximum;
  }
}

TEST(CountedString, StoreIntoItselfKeepsTheHead) {
  CountedString s = Str("ABCDEF");
  // Source and destination overlap completely here; the kept bytes must survive the copy.
  StrStore(s, s, 3);
  EXPECT_EQ(S(s), "ABC");
}

TEST(CountedString, ConcatClampsAt255) {
  struct Case {
    // expectedFromB is how much of b still fits: after 200 bytes of a there is room for 55 of b's
    // 100.
    size_t a, b, expectedLen, expectedFromB;
  } cases[] = {
      {200, 100, 255, 55},  {255, 10, 255, 0}, {0, 255, 255, 255},
      {100, 100, 200, 100}, {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CountedString r = StrConcat(Str(std::string(c.a, 'a')), Str(std::string(c.b, 'b')));
    EXPECT_EQ(S(r), std::string(c.a, 'a') + std::string(c.expectedFromB, 'b'))
        << c.a << " + " << c.b;
    EXPECT_EQ(r.len, c.expectedLen);
  }
}

TEST(CountedString, CopyClampsIndexAndCount) {
  // An index below 1 counts as 1 without shortening the count, so index 0 with count 2 gives "ab",
  // not "a".
  struct Case {
    int index, count;
    std::string expected;
  } cases[] = {
      {0, 2, "ab"}, {-5, 1, "a"},   {1, 3, "abc"}, {4, 1, ""},   {2, -1, ""},
      {2, 0, ""},   {2, 255, "bc"}, {3, 1, "c"},   {300, 1, ""}, {1, 32767, "abc"},
  };
  const CountedString abc = Str("abc");
  for (const Case& c : cases) {
    EXPECT_EQ(S(StrCopy(abc, c.index, c.count)), c.expected)
        << "index " << c.index << " count " << c.count;
  }
  EXPECT_EQ(S(StrCopy(Str(""), 1, 1)), "");
}

TEST(CountedString, PosFindsTheLeftmostOccurrence) {
  // An empty sub is never found, not even in an empty string, and the search is case-sensitive.
  struct Case {
    std::string sub, s;
    int expected;
  } cases[] = {
      {"", "abc", 0},  {"ab", "xabab", 2}, {"abcd", "abc", 0}, {"abc", "abc", 1},  {"c", "abc", 3},
      {"x", "abc", 0}, {"", "", 0},        {"a", "", 0},       {"aab", "aaab", 2}, {"A", "abc", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrPos(Str(c.sub), Str(c.s)), c.expected) << c.sub << " in " << c.s;
  }
  // The y lands on position 255, the last one a string can have, so the search must reach the very
  // end.
  std::string full(254, 'x');
  full += "yz";  // cut to 255: the final z is lost
  EXPECT_EQ(StrPos(Str("y"), Str(full)), 255);
  EXPECT_EQ(StrPos(Str("yz"), Str(full)), 0);
}

TEST(CountedString, DeleteClampsIndexAndCount) {
  // Unlike StrCopy, an index below 1 is not moved up to 1: the string stays as it was.
  struct Case {
    int index, count;
    std::string expected;
  } cases[] = {
      {4, 1, "abc"}, {0, 1, "abc"},  {2, 300, "a"},   {2, 1, "ac"}, {1, 3, ""},
      {1, 0, "abc"}, {1, -2, "abc"}, {256, 1, "abc"}, {3, 5, "ab"}, {-1, 1, "abc"},
  };
  for (const Case& c : cases) {
    CountedString s = Str("abc");
    StrDelete(s, c.index, c.count);
    EXPECT_EQ(S(s), c.expected) << "index " << c.index << " count " << c.count;
  }
  CountedString full = Str(std::string(255, 'x'));
  StrDelete(full, 255, 1);
  EXPECT_EQ(full.len, 254);
}

TEST(CountedString, EqualComparesLengthAndBytes) {
  // "abc" and "ABC", like 0x8F and 0xAF, differ only in bit 0x20, so a comparison that folded case
  // would fail here.
  struct Case {
    std::string a, b;
    bool expected;
  } cases[] = {
      {"abc", "ABC", false}, {"", "", true},         {"abc", "abc", true},
      {"abc", "ab", false},  {"\x8f", "\x8f", true}, {"\x8f", "\xaf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrEqual(Str(c.a), Str(c.b)), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(CountedString, OfCharAndCharIn) {
  CountedString s = StrOfChar(0xE0);
  EXPECT_EQ(s.len, 1);
  EXPECT_EQ(s.At(1), 0xE0);

  // 0xFF is negative where char is signed; it must still become bit 7 of byte 31. The loop tries
  // all 256 values, so a stray bit shows too.
  constexpr CharSet set = MakeCharSet("-/\xff");
  for (int c = 0; c < 256; ++c) {
    bool expected = c == '-' || c == '/' || c == 0xFF;
    EXPECT_EQ(CharIn(static_cast<unsigned char>(c), set), expected) << c;
  }
}

}  // namespace
}  // namespace kestravo
