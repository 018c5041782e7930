/*
 * Builds, cuts, joins and searches strings of at most 255 bytes, with positions counted from 1. A
 * result that would be longer is cut without an error. Bytes past len stay unset, so nothing may
 * read them.
 */
#include "runtime/counted_string.h"

#include <algorithm>

namespace kestravo {

CountedString Str(std::string_view s) {
  CountedString r;
  r.len = static_cast<uint8_t>(std::min<size_t>(s.size(), kMaxStr));
  std::memcpy(r.text, s.data(), r.len);
  return r;
}

void StrStore(const CountedString& source, CountedString& dest, int maximum) {
  // A maximum of 0 or less still keeps one character.
  maximum = std::clamp(maximum, 1, kMaxStr);
  dest.len = static_cast<uint8_t>(std::min<int>(source.len, maximum));
  // Source and dest may be the same string, which memcpy does not allow.
  std::memmove(dest.text, source.text, dest.len);
}

CountedString StrConcat(const CountedString& a, const CountedString& b) {
  CountedString r;
  StrAssign(r, a);
  int room = kMaxStr - a.len;
  int add = std::min<int>(b.len, room);
  std::memcpy(r.text + a.len, b.text, add);
  r.len = static_cast<uint8_t>(a.len + add);
  return r;
}

CountedString StrCopy(const CountedString& s, int index, int count) {
  CountedString r;
  if (index < 1) index = 1;
  // Past this test at least one character is available: "abc" from 2 has 3 - 2 + 1 = 2.
  if (index > s.len) return r;
  int available = s.len - index + 1;
  if (count < 0) count = 0;
  r.len = static_cast<uint8_t>(std::min(count, available));
  std::memcpy(r.text, s.text + index - 1, r.len);
  return r;
}

int StrPos(const CountedString& sub, const CountedString& s) {
  if (sub.len == 0 || sub.len > s.len) return 0;
  const int last = s.len - sub.len;
  for (int p = 0; p <= last; ++p) {
    if (s.text[p] == sub.text[0] && std::memcmp(s.text + p, sub.text, sub.len) == 0) {
      return p + 1;
    }
  }
  return 0;
}

void StrDelete(CountedString& s, int index, int count) {
  if (count <= 0 || index <= 0 || index > kMaxStr) return;
  // Keeps index + count from overflowing. For "abc", index 2, count 1, the head is "a" and the
  // tail starts at 3: "ac".
  if (count > kMaxStr) count = kMaxStr;
  CountedString head = StrCopy(s, 1, index - 1);
  CountedString tail = StrCopy(s, index + count, kMaxStr);
  s = StrConcat(head, tail);
}

bool StrEqual(const CountedString& a, const CountedString& b) {
  return a.len == b.len && std::memcmp(a.text, b.text, a.len) == 0;
}

CountedString StrOfChar(unsigned char c) {
  CountedString r;
  r.len = 1;
  r.text[0] = c;
  return r;
}

}  // namespace kestravo
