// The keywords a line of the log is known by: the leftmost occurrence of one
// of them begins at column 16.
#pragma once

#include <cstdint>

namespace kestravo {

enum class Keyword : uint8_t { kNone, kRemoteDate, kSystem, kHandshake, kCalling, kPolling };
constexpr int kKeywordCount = 6;

// Column 16, counted from 1, as an offset.
constexpr uint32_t kKeywordAt = 15;

// The text of each keyword; "" for kNone.
const char* KeywordText(Keyword keyword);

// The keyword whose leftmost occurrence in the `len` bytes at `text` begins
// at column 16, or kNone. The bytes after the line are read up to column 35
// (they are compared, never counted).
Keyword KeywordOf(const unsigned char* text, uint32_t len);

}  // namespace kestravo
