// Counted strings: a length byte and up to 255 bytes of code page 866 text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestravo {

constexpr int kMaxStr = 255;

struct CountedString {
  uint8_t len = 0;
  unsigned char text[kMaxStr];  // only the first len bytes are meaningful

  // 1-based character access, as the algorithms count columns.
  unsigned char At(int pos) const { return text[pos - 1]; }
  std::string_view View() const { return {reinterpret_cast<const char*>(text), len}; }
};

// A string from C++ text (tests, literals); cut to 255 bytes.
CountedString Str(std::string_view s);

// Copies only the meaningful bytes; the window of the pass moves lines this way.
inline void StrAssign(CountedString& dst, const CountedString& src) {
  dst.len = src.len;
  std::memcpy(dst.text, src.text, src.len);
}

// A file name as the system takes it: cut at its first NUL character.
inline CountedString NameUpToNul(const CountedString& name) {
  CountedString r = name;
  const void* nul = std::memchr(name.text, 0, name.len);
  if (nul != nullptr)
    r.len = static_cast<uint8_t>(static_cast<const unsigned char*>(nul) - name.text);
  return r;
}

void StrStore(const CountedString& source, CountedString& dest, int maximum);
CountedString StrConcat(const CountedString& a, const CountedString& b);
CountedString StrCopy(const CountedString& s, int index, int count);
int StrPos(const CountedString& sub, const CountedString& s);
void StrDelete(CountedString& s, int index, int count);
bool StrEqual(const CountedString& a, const CountedString& b);
CountedString StrOfChar(unsigned char c);

// 256-bit character set: character k is bit (k mod 8) of byte (k div 8).
struct CharSet {
  uint8_t bits[32] = {};
};
constexpr CharSet MakeCharSet(std::string_view chars) {
  CharSet set{};
  for (char c : chars) {
    auto k = static_cast<unsigned char>(c);
    set.bits[k / 8] = static_cast<uint8_t>(set.bits[k / 8] | (1u << (k % 8)));
  }
  return set;
}
inline bool CharIn(unsigned char c, const CharSet& set) {
  return (set.bits[c / 8] >> (c % 8)) & 1u;
}

}  // namespace kestravo
