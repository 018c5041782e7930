// The host's process: pauses, the clock, chance, and
// the one host the program runs on.

#include "runtime/native_host.h"
#include "runtime/windows_internal.h"

namespace kestravo {

void WindowsHost::Pause(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

uint64_t WindowsHost::Unpredictable() {
  // The performance counter's ticks, the time to 100 ns and the process:
  // nothing written before the run began can foresee them all.
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t value = static_cast<uint64_t>(ticks.QuadPart) * 0x9e3779b97f4a7c15u;
  value ^= (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return value ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 44);
}

Date WindowsHost::Today() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  Date d;
  d.year = now.wYear;
  d.month = now.wMonth;
  d.day = now.wDay;
  d.weekday = now.wDayOfWeek;
  return d;
}

Host& StartNativeHost(int, const char* const*) {
  static WindowsHost host;
  host.Start();
  return host;
}

}  // namespace kestravo
