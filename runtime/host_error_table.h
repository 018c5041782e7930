// The shape both hosts give their table from system error numbers to the
// program's I/O result codes: one row per system error, looked up in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestravo {

struct HostErrorCode {
  uint32_t err;   // the system's error number
  uint16_t code;  // the I/O result the program reports for it
};

// The code for `err`, or `fallback` when the table has no row for it.
template <size_t N>
constexpr int LookUpIoCode(const HostErrorCode (&table)[N], uint32_t err, int fallback) {
  for (const HostErrorCode& row : table) {
    if (row.err == err) return row.code;
  }
  return fallback;
}

}  // namespace kestravo
