/*
 * Checks ChangeCase against a separate table of ranges and shifts: each byte value is converted in
 * both directions and compared with the table. Hand-picked bytes, many at the edges of a range,
 * then pin the same rules with literal results. The last test follows the status from an empty
 * text to the next conversion.
 */
#include "cmdline/text_case.h"

#include <gtest/gtest.h>

namespace kestravo {
namespace {

// The letter ranges of code page 866 and Latin, as (first, last, shift).
struct Range {
  int first, last, shift;
};
constexpr Range kToUpper[] = {{0x61, 0x7A, -0x20}, {0xA0, 0xAF, -0x20}, {0xE0, 0xEF, -0x50}};
constexpr Range kToLower[] = {{0x41, 0x5A, 0x20}, {0x80, 0x8F, 0x20}, {0x90, 0x9F, 0x50}};

// The array is taken by reference with its size, so it does not decay to a pointer and the range
// loop works.
int Expected(int byte, const Range (&ranges)[3]) {
  for (const Range& r : ranges) {
    if (byte >= r.first && byte <= r.last) return byte + r.shift;
  }
  return byte;
}

CountedString AllBytes(int from, int to) {
  CountedString s;
  // b is an int because a one-byte counter would wrap at 255 and the loop would not end.
  for (int b = from; b <= to; ++b) s.text[s.len++] = static_cast<unsigned char>(b);
  return s;
}

TEST(ChangeCase, EveryByteFollowsTheTable) {
  // Bytes 1..255 in one text (0 in a second one: a text holds 255 bytes).
  for (bool toUpper : {true, false}) {
    SCOPED_TRACE(toUpper ? "upper" : "lower");
    const auto& ranges = toUpper ? kToUpper : kToLower;
    CountedString s = AllBytes(1, 255);
    ChangeCase(s, toUpper);
    EXPECT_EQ(CaseStatus, 0);
    // At counts from 1, so position b held byte b before the conversion.
    for (int b = 1; b <= 255; ++b) EXPECT_EQ(s.At(b), Expected(b, ranges)) << "byte " << b;
    CountedString zero = AllBytes(0, 0);
    ChangeCase(zero, toUpper);
    EXPECT_EQ(zero.At(1), 0);
  }
}

TEST(ChangeCase, NamedLettersAndBytesLeftAlone) {
  struct Case {
    unsigned char in;
    bool toUpper;
    unsigned char out;
  };
  const Case cases[] = {
      {0xA0, true, 0x80}, {0xEF, true, 0x9F},  {0xB0, true, 0xB0},  {0xDF, true, 0xDF},
      {0xF1, true, 0xF1}, {0xF0, false, 0xF0}, {0x9F, false, 0xEF}, {0x80, false, 0xA0},
      {'z', true, 'Z'},   {'A', false, 'a'},   {'5', true, '5'},    {'@', false, '@'},
  };
  for (const Case& c : cases) {
    CountedString s = StrOfChar(c.in);
    ChangeCase(s, c.toUpper);
    EXPECT_EQ(s.At(1), c.out) << "byte " << int{c.in} << (c.toUpper ? " up" : " down");
  }
}

TEST(ChangeCase, EmptyTextSetsStatusFiveAndTheNextConversionClearsIt) {
  CountedString empty;
  ChangeCase(empty, true);
  EXPECT_EQ(CaseStatus, 5);
  EXPECT_EQ(empty.len, 0);
  CountedString s = Str("ab");
  ChangeCase(s, true);
  EXPECT_EQ(CaseStatus, 0);
  EXPECT_EQ(s.View(), "AB");
}

}  // namespace
}  // namespace kestravo
