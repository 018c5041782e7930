// Today's date from the host's clock.
#pragma once

#include "runtime/host.h"

namespace kestravo {

// The local date: year 1980..2099, month 1..12, day 1..31, weekday 0..6
// with 0 = Sunday.
Date GetToday();

}  // namespace kestravo
