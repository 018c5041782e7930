// KeywordOf over arbitrary lines, held against a plain reading of column
// 16: the keyword whose leftmost occurrence in the line begins there. The
// line lies in a buffer that ends at column 35 or with the line, whichever
// is later, as far as KeywordOf may read: a read past it is the sanitizer's
// to catch. The bytes after the line are arbitrary (a keyword the line
// only begins may go on there) and must not count.
//
// Input: the line's length, the buffer's offset from an aligned start, and
// then the bytes of the line and of what follows it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "app/keywords.h"

using namespace kestravo;

namespace {

// Column 35, counted from 1.
constexpr size_t kReadTo = 35;

Keyword PlainKeywordOf(std::string_view line) {
  constexpr struct {
    std::string_view text;
    Keyword keyword;
  } kKeywords[] = {{"Remote date/time is", Keyword::kRemoteDate},
                   {"System:", Keyword::kSystem},
                   {"Handshake:", Keyword::kHandshake},
                   {"Calling", Keyword::kCalling},
                   {"Polling", Keyword::kPolling}};
  for (const auto& k : kKeywords) {
    if (line.find(k.text) == kKeywordAt) return k.keyword;
  }
  return Keyword::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t* bytes = data + 2;
  const size_t have = size - 2;
  const size_t len = std::min<size_t>(data[0], have);
  const size_t offset = data[1] % 16;
  const size_t room = std::max(len, kReadTo);
  // A buffer of its own, so that the sanitizer's red zone follows it.
  std::unique_ptr<unsigned char[]> block(new unsigned char[offset + room]);
  unsigned char* text = block.get() + offset;
  for (size_t i = 0; i < room; ++i) text[i] = bytes[i % have];

  const std::string_view line(reinterpret_cast<const char*>(text), len);
  const Keyword expected = PlainKeywordOf(line);
  const Keyword got = KeywordOf(text, static_cast<uint32_t>(len));
  if (got != expected) {
    std::fprintf(stderr, "KeywordOf gives %d, column 16 holds %d\n", static_cast<int>(got),
                 static_cast<int>(expected));
    __builtin_trap();
  }
  if (expected != Keyword::kNone && line.substr(kKeywordAt).find(KeywordText(got)) != 0) {
    std::fprintf(stderr, "KeywordText(%d) is not the keyword found\n", static_cast<int>(got));
    __builtin_trap();
  }
  return 0;
}
