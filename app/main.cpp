#include "app/main_program.h"
#include "runtime/posix_host.h"

namespace {
kestravo::PosixHost g_host;
}

int main(int argc, char** argv) {
  g_host.Start(argc, argv);
  kestravo::SetHost(&g_host);
  kestravo::StartProgram();
  kestravo::RunProgram();
}
