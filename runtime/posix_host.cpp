#include "runtime/posix_host.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/native_host.h"

namespace kestravo {

void PosixHost::Pause(int milliseconds) {
  struct timespec pause {
    milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000
  };
  // A signal cuts the pause short: the caller looks at it before it waits again.
  ::nanosleep(&pause, nullptr);
}

uint64_t PosixHost::Unpredictable() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  // No entropy yet (early at boot): the clock to the nanosecond and the
  // process are still more than bytes written earlier can foresee.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  value = static_cast<uint64_t>(now.tv_sec) * 1'000'000'007u + static_cast<uint64_t>(now.tv_nsec);
  return value ^ (static_cast<uint64_t>(::getpid()) << 40) ^ 0x9e3779b97f4a7c15u;
}

Date PosixHost::Today() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  Date d;
  d.year = static_cast<uint16_t>(local.tm_year + 1900);
  d.month = static_cast<uint16_t>(local.tm_mon + 1);
  d.day = static_cast<uint16_t>(local.tm_mday);
  d.weekday = static_cast<uint16_t>(local.tm_wday);
  return d;
}

}  // namespace kestravo

namespace kestravo {

Host& StartNativeHost(int argc, const char* const* argv) {
  static PosixHost host;
  host.Start(argc, argv);
  return host;
}

}  // namespace kestravo
