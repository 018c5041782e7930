// Where a run-time error happened: printed as SSSS:OOOO after its number.
#pragma once

#include <cstdint>

namespace kestravo {

// The high half names the module, the low half the call site within it.
using FaultSite = uint32_t;
constexpr FaultSite Site(uint16_t module, uint16_t spot) {
  return (static_cast<uint32_t>(module) << 16) | spot;
}

}  // namespace kestravo
