/*
 * Runs KeywordOf on raw bytes and KeywordAt16 on a counted copy of the same text, and requires the
 * same answer from both. The expected keyword is computed for each line, so a new case needs only
 * its text and a label.
 */
#include "app/buffered_steps.h"

#include <gtest/gtest.h>

#include <string>

#include "app/minimization_pass.h"
#include "runtime/counted_string.h"

namespace kestravo {
namespace {

// Indexed by the numeric value of Keyword, so the order must follow the enum; entry 0 stands for
// kNone and is not looked up.
const char* const kKeywords[] = {
    "", "Remote date/time is", "System:", "Handshake:", "Calling", "Polling"};

// KeywordOf against the plain rule (KeywordAt16 of each keyword), on the
// line's first `len` bytes; what follows them in memory must not count.
void ExpectKeyword(const std::string& line, size_t len, const char* what) {
  // KeywordOf may read 35 bytes even when len is 0, so the buffer is larger than the line and
  // filled throughout.
  unsigned char text[kMaxStr + 64];
  std::memset(text, 'z', sizeof text);
  // The whole line is copied, not just len bytes, so a cut-off tail stays in memory right behind
  // the end.
  std::memcpy(text, line.data(), line.size());
  CountedString counted;
  counted.len = static_cast<uint8_t>(len);
  std::memcpy(counted.text, text, len);
  Keyword expected = Keyword::kNone;
  for (int k = 1; k <= 5; ++k) {
    // No keyword is a prefix of another, so at most one can match at column 16.
    if (KeywordAt16(counted, Str(kKeywords[k]))) expected = static_cast<Keyword>(k);
  }
  EXPECT_EQ(KeywordOf(text, static_cast<uint32_t>(len)), expected)
      << what << ": " << line.substr(0, len);
}

TEST(KeywordOf, AgreesWithTheLeftmostOccurrenceRule) {
  // Exactly 15 characters, which puts appended text at column 16.
  const std::string stamp = "15/03 09:55:04 ";
  struct Case {
    std::string line;
    const char* what;
  } cases[] = {
      {stamp + "Calling 2:5020/52", "Calling"},
      {stamp + "Polling", "keyword alone"},
      {stamp + "System: Moscow", "System:"},
      {stamp + "Handshake: ZedZap", "Handshake:"},
      {stamp + "Remote date/time is 15 Mar", "the longest keyword"},
      {stamp + "Remote date/time iX", "the longest keyword, last letter wrong"},
      {stamp + "Remote date/tim", "the longest keyword cut short"},
      {stamp + "Callin", "cut short"},
      {stamp + "Cxlling", "one letter wrong"},
      {stamp + "CPS: 3120", "same first letter"},
      {stamp + "SysOp: Ivan", "same first three letters"},
      {stamp + " Calling", "one column late"},
      {"15/03 09:55:0 Calling", "one column early"},
      {"Calling Calling Calling", "an earlier occurrence"},
      {"15/03 Calling  Calling", "an earlier occurrence in the stamp"},
      {"C5/03 09:55:0CCalling", "the first letter further left, twice"},
      {"15/03 09:55:0CCalling", "the first letter in column 15"},
      {"PPPPPPPPPPPPPPPolling", "the first letter all along"},
      {"RRemote date/timRemote date/time is", "a near miss further left"},
      {"", "empty"},
      {stamp + "Calling" + std::string(233, 'x'), "255 characters"},
  };
  for (const Case& c : cases) {
    ExpectKeyword(c.line, std::min<size_t>(c.line.size(), kMaxStr), c.what);
  }
  // Bytes after the line's end would complete the keyword: they must not.
  const std::string full = stamp + "Remote date/time is";
  // Lengths run from 15 to 34; only 34 holds all 19 letters of the keyword, so 33 must still give
  // kNone.
  for (size_t len = stamp.size(); len <= full.size(); ++len) ExpectKeyword(full, len, "cut at len");
}

}  // namespace
}  // namespace kestravo
