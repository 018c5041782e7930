// Fuzz inputs that stand for logs far longer than an input: the read
// buffer's edges (a full read of 96 KiB, the 32 KiB a reader may hold, a
// look-ahead of hundreds of lines) lie beyond the few KiB a fuzzer mutates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestravo::fuzz {

// How far runs may grow a log, by a number 0..7 an input gives: 2 KiB to
// 256 KiB. Most inputs get a short log and many runs a second; the long
// ones take a hundred times as long.
inline size_t RunsUpTo(unsigned sizeClass) { return size_t{2048} << (sizeClass % 8); }

// The bytes of a log: each byte as it stands, except that 0xFF, a count of
// two bytes (high first), a byte m and then (m & 63) + 1 bytes of a pattern
// stand for count + 1 copies of the pattern, as many of them as keep the
// log within `runsUpTo` bytes. A 0xFF with less after it than that is a
// byte as it stands; FF 00 00 00 FF is a single 0xFF (within the bound).
inline std::string ExpandLog(std::string_view in, size_t runsUpTo) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b != 0xFF || i + 4 > in.size()) {
      out.push_back(in[i++]);
      continue;
    }
    const size_t count = (static_cast<size_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                          static_cast<unsigned char>(in[i + 2])) +
                         1;
    const size_t len = (static_cast<unsigned char>(in[i + 3]) & 63u) + 1;
    if (i + 4 + len > in.size()) {
      out.push_back(in[i++]);
      continue;
    }
    const std::string_view pattern = in.substr(i + 4, len);
    for (size_t k = 0; k < count && out.size() + len <= runsUpTo; ++k) out.append(pattern);
    i += 4 + len;
  }
  return out;
}

// A read size, at least so large that a log takes no more than about 256
// reads: a read moves and marks again what the reader holds, up to 32 KiB,
// and a byte at a time through a long log would take minutes a run.
inline uint32_t ReadSizeFor(uint32_t wanted, size_t logSize) {
  const auto least = static_cast<uint32_t>(std::min<size_t>(logSize / 256 + 1, 64 * 1024));
  return std::max(wanted, least);
}

}  // namespace kestravo::fuzz
