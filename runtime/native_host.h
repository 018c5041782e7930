// The host of the system the program was built for.
#pragma once

#include "runtime/host.h"

namespace kestravo {

// Sets up the host (command line, console, interrupts) and gives it; called
// once, first thing in main. A host that reads its command line from the
// system itself ignores the arguments.
Host& StartNativeHost(int argc, const char* const* argv);

}  // namespace kestravo
