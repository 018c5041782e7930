// The I/O result codes the program reports, as numbers of run-time errors.
#pragma once

#include <cstdint>

namespace kestravo {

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
  // No run-time error: a console write an interrupt cut short. The run ends
  // as interrupted.
  kIoInterrupted = 256,
};

}  // namespace kestravo
