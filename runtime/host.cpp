#include "runtime/host.h"

namespace kestravo {

namespace {
Host* g_host = nullptr;
}

Host& TheHost() { return *g_host; }
void SetHost(Host* host) { g_host = host; }

}  // namespace kestravo
