/*
 * Gives a keyword's text and makes the rare search for an earlier occurrence of it, left of column
 * 16.
 */
#include "app/keywords.h"

#include <cstring>

namespace kestravo {

const char* KeywordText(Keyword keyword) {
  return keywords_detail::kSpelling[static_cast<int>(keyword)].text;
}

bool keywords_detail::FoundFurtherLeft(const unsigned char* text, Keyword keyword) {
  const unsigned char* at = text + kKeywordAt;
  const uint32_t len = kSpelling[static_cast<int>(keyword)].len;
  for (const unsigned char* q = text; q < at; ++q) {
    q = static_cast<const unsigned char*>(std::memchr(q, at[0], at - q));
    if (q == nullptr) return false;
    // This may compare beyond column 15, but it ends before the keyword at column 16 does.
    if (std::memcmp(q, at, len) == 0) return true;
  }
  return false;
}

}  // namespace kestravo
