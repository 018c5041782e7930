// The one pending I/O result of the program.
#pragma once

#include <cstdint>

#include "runtime/termination.h"

namespace kestravo {

// I/O result codes the program reports.
enum IoCode : uint16_t {
  kIoOk = 0,
  kIoFileNotFound = 2,
  kIoPathNotFound = 3,
  kIoTooManyFiles = 4,
  kIoAccessDenied = 5,
  kIoInvalidHandle = 6,
  kIoNotSameDevice = 17,
  kIoDiskWrite = 101,
  kIoNotBound = 102,
  kIoNotOpen = 103,
  kIoNotOpenForInput = 104,
  kIoNotOpenForOutput = 105,
  kIoDeviceBase = 150,  // 150 + device error index
  kIoDeviceWriteFault = 160,
  kIoDeviceReadFault = 161,
  kIoDeviceGeneral = 162,
};

extern uint16_t IoStatus;

// Records the most recent failure.
inline void SetIoStatus(int code) { IoStatus = static_cast<uint16_t>(code); }
// Inline, like IoCheck's test: both run for every line of the log.
inline uint16_t TakeIoStatus() {
  uint16_t s = IoStatus;
  IoStatus = 0;
  return s;
}
// Stops the program with the pending I/O result as run-time error.
[[noreturn]] void IoFault(FaultSite site);
inline void IoCheck(FaultSite site) {
  if (IoStatus != 0) IoFault(site);
}

}  // namespace kestravo
