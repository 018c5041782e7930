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
uint16_t TakeIoStatus();
// Stops the program with the pending I/O result as run-time error.
void IoCheck(FaultSite site);

}  // namespace kestravo
