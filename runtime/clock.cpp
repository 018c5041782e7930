/*
 * Passes on the host's date and stores nothing between calls.
 */
#include "runtime/clock.h"

namespace kestravo {

Date GetToday() { return TheHost().Today(); }

}  // namespace kestravo
