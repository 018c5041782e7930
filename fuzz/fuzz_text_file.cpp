// The buffered line reader over arbitrary bytes, an arbitrary buffer size
// and an arbitrary mix of reads, each result held against the plain model.

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/line_model.h"
#include "runtime/file_access.h"
#include "runtime/io_status.h"
#include "runtime/memory_host.h"
#include "runtime/text_file.h"

using namespace kestravo;

namespace {

MemoryHost g_host;
TextFile g_file;  // 64 KiB of buffer: kept off the stack

[[noreturn]] void Mismatch(const char* what, size_t step) {
  std::fprintf(stderr, "reader and model disagree: %s at step %zu\n", what, step);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Mostly small buffers, where every boundary case lies; now and then the
  // sizes the program really uses.
  uint32_t bufSize =
      (data[0] & 0x80) ? 1 + ((data[0] << 8 | data[1]) % kTextBufferSize) : 1 + (data[1] % 40);
  uint32_t seed = data[2] | 1u;
  std::string bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  g_host.files.clear();
  g_host.files["F"].data = bytes;
  g_host.Install();
  BindName(g_file, Str("F"));
  SetBufferSize(g_file, bufSize);
  OpenRead(g_file);
  if (TakeIoStatus() != 0) Mismatch("open", 0);

  fuzz::LineModel model(bytes);
  const size_t steps = 2 * bytes.size() + 8;
  for (size_t step = 0; step < steps; ++step) {
    seed = seed * 1103515245u + 12345u;
    CountedString s;
    switch ((seed >> 16) % 4) {
      case 0: {
        int status = ReadLine(g_file, s);
        if (status != 0 || s.View() != model.ReadLine()) Mismatch("ReadLine", step);
        break;
      }
      case 1: {
        int maximum = static_cast<int>((seed >> 8) % 300) - 20;
        ReadStr(g_file, s, maximum);
        if (TakeIoStatus() != 0 || s.View() != model.ReadStr(maximum)) Mismatch("ReadStr", step);
        break;
      }
      case 2:
        SkipLine(g_file);
        model.SkipLine();
        if (TakeIoStatus() != 0) Mismatch("SkipLine", step);
        break;
      default:
        if (TextEof(g_file) != model.Eof() || TakeIoStatus() != 0) Mismatch("TextEof", step);
        break;
    }
  }
  // Whatever the mix left, reading on line by line reaches the end together.
  for (size_t k = 0; k <= bytes.size() && !model.Eof(); ++k) {
    CountedString s;
    if (ReadLine(g_file, s) != 0 || s.View() != model.ReadLine()) Mismatch("ReadLine", steps + k);
  }
  if (!TextEof(g_file)) Mismatch("end of text", steps);
  CloseText(g_file);
  TakeIoStatus();
  return 0;
}
