// The whole transformation, TrimHead and MinimizationPass, over arbitrary
// logs and settings, checked for what must hold whatever the rules did:
// every output line is an input line as read (cut to 255 characters), the
// output keeps the input's order, a log without any keyword and without a
// cut-off comes out as its lines re-terminated by CR LF, and the buffer
// sizes change nothing.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/date_trim.h"
#include "app/main_program.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
#include "fuzz/line_model.h"
#include "runtime/io_status.h"
#include "runtime/memory_host.h"
#include "runtime/text_file.h"

using namespace kestravo;

namespace {

MemoryHost g_host;

const char* const kKeywords[] = {"Remote date/time is", "System:", "Handshake:", "Calling",
                                 "Polling"};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "transformation property broken: %s\n", what);
  __builtin_trap();
}

std::string Transform(const std::string& log, const SettingsRecord& settings, uint32_t inBuf,
                      uint32_t outBuf) {
  g_host.files.clear();
  g_host.files["IN"].data = log;
  g_host.Install();
  Settings = settings;
  BindName(InLog, Str("IN"));
  SetBufferSize(InLog, inBuf);
  OpenRead(InLog);
  BindName(OutLog, Str("OUT"));
  SetBufferSize(OutLog, outBuf);
  OpenWrite(OutLog);
  if (TakeIoStatus() != 0) Broken("the logs cannot be opened");
  int code = ExitCodeOf([] {
    if (Settings.CutDay != 0) TrimHead();
    MinimizationPass();
  });
  // Nothing can fail on this host: any end of the program is a fault.
  if (code != -1) Broken("the program ended inside the transformation");
  CloseText(OutLog);
  CloseText(InLog);
  if (TakeIoStatus() != 0) Broken("closing the logs failed");
  return g_host.files["OUT"].data;
}

// The output as lines; each must end in CR LF, and no line holds a CR.
std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t cr = out.find('\r', start);
    if (cr == std::string::npos || cr + 1 >= out.size() || out[cr + 1] != '\n') {
      Broken("an output line does not end in CR LF");
    }
    lines.push_back(out.substr(start, cr - start));
    start = cr + 2;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  SettingsRecord settings;
  settings.NoEmsi = data[0] & 1;
  settings.NoMin = data[0] & 2;
  settings.SaveFut = data[0] & 4;
  bool cutOff = data[0] & 8;
  settings.CutMonth = static_cast<uint16_t>(1 + data[1] % 12);
  settings.CutDay = cutOff ? static_cast<uint16_t>(1 + data[2] % 31) : 0;
  settings.TodayMonth = static_cast<uint16_t>(1 + data[3] % 12);
  settings.TodayDay = static_cast<uint16_t>(1 + data[4] % 31);
  uint32_t inBuf = 1 + data[5] % 200;
  uint32_t outBuf = 1 + data[6] % 200;
  std::string log(reinterpret_cast<const char*>(data + 7), size - 7);

  std::string out = Transform(log, settings, inBuf, outBuf);
  if (Transform(log, settings, kTextBufferSize, kTextBufferSize) != out) {
    Broken("the buffer sizes changed the output");
  }

  std::vector<std::string> in = fuzz::LineModel::Lines(log);
  std::vector<std::string> lines = OutputLines(out);
  // A subsequence of the input's lines, in their order.
  size_t k = 0;
  for (const std::string& line : lines) {
    while (k < in.size() && in[k] != line) ++k;
    if (k == in.size()) Broken("an output line is no input line, or out of order");
    ++k;
  }

  bool anyKeyword = false;
  for (const std::string& line : in) {
    for (const char* keyword : kKeywords) {
      if (line.find(keyword) != std::string::npos) anyKeyword = true;
    }
  }
  if (!cutOff && !anyKeyword && lines != in) Broken("a log without keywords was changed");
  return 0;
}
