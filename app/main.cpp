/*
 * Installs the native host first, because the run reaches console and files through it.
 */
#include "app/main_program.h"
#include "runtime/native_host.h"

int main(int argc, char** argv) {
  kestravo::SetHost(&kestravo::StartNativeHost(argc, argv));
  return kestravo::RunProgram();
}
