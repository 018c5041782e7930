/*
 * Holds the pointer to the installed host, which SetHost must set before TheHost dereferences it,
 * and compares and splits names without using the locale.
 */
#include "runtime/host.h"

namespace kestravo {

namespace {
Host* g_host = nullptr;

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
}  // namespace

Host& TheHost() { return *g_host; }
void SetHost(Host* host) { g_host = host; }

bool SameNameCaseBlind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

size_t LastComponentStart(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  // A trailing separator gives name.size(), an empty last component.
  return sep == std::string_view::npos ? 0 : sep + 1;
}

}  // namespace kestravo
