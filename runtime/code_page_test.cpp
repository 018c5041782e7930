/*
 * Checks the code page 866 table in both directions, on chosen characters and then over all 256
 * bytes, and tests the question-mark fallback and the UTF-8 encoder separately.
 */
#include "runtime/code_page.h"

#include <gtest/gtest.h>

#include <set>

namespace kestravo {
namespace {

TEST(CodePage, KnownCharactersBothWays) {
  struct Case {
    unsigned char byte;
    char16_t ch;
  };
  const Case cases[] = {
      {'A', u'A'},  {0x7F, 0x7F}, {0x80, u'А'}, {0x9F, u'Я'}, {0xA0, u'а'},
      {0xAF, u'п'}, {0xE0, u'р'}, {0xEF, u'я'}, {0xF0, u'Ё'}, {0xF1, u'ё'},
      {0xB3, u'│'}, {0xC4, u'─'}, {0xDB, u'█'}, {0xFC, u'№'}, {0xFF, 0x00A0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnicodeOfCp866(c.byte), c.ch) << int(c.byte);
    EXPECT_EQ(Cp866OfUnicode(c.ch), c.byte) << int(c.byte);
  }
}

TEST(CodePage, EveryByteComesBackAndNoCharacterIsTwice) {
  std::set<char16_t> seen;
  for (int b = 0; b < 256; ++b) {
    const char16_t ch = UnicodeOfCp866(static_cast<unsigned char>(b));
    // The insert fails if an earlier byte gave the same character; two such bytes could not both
    // come back.
    EXPECT_TRUE(seen.insert(ch).second) << b;
    EXPECT_EQ(Cp866OfUnicode(ch), b);
  }
}

TEST(CodePage, CharactersOutsideTheCodePageBecomeQuestionMarks) {
  // 0x1F600 needs more than 16 bits, so it must not be narrowed before the lookup.
  for (char32_t ch : {char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x4E2D}, char32_t{0x1F600}}) {
    EXPECT_EQ(Cp866OfUnicode(ch), '?') << static_cast<uint32_t>(ch);
  }
}

TEST(CodePage, Utf8Forms) {
  struct Case {
    char16_t ch;
    const char* utf8;
  };
  // 0x7FF is the last two-byte character and 0x800 the first three-byte one.
  const Case cases[] = {{u'a', "a"},
                        {u'Я', "\xD0\xAF"},
                        {u'№', "\xE2\x84\x96"},
                        {0x7FF, "\xDF\xBF"},
                        {0x800, "\xE0\xA0\x80"}};
  for (const Case& c : cases) {
    char out[3];
    const size_t n = EncodeUtf8(c.ch, out);
    EXPECT_EQ(std::string(out, n), c.utf8);
  }
}

}  // namespace
}  // namespace kestravo
