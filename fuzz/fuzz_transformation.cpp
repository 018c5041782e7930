// The whole transformation, TrimHead and MinimizationPass, over arbitrary
// logs and settings, checked for what must hold whatever the rules did:
// every output line is an input line as read (split at CR LF, CR and LF,
// cut to 255 characters), the output keeps the input's order, no line
// without a keyword is lost unless an EMSI block's opening line stands at
// most 64 lines before it, a log without any keyword and without a cut-off
// comes out as its lines re-terminated by CR LF, and the buffer sizes change
// nothing. The one end of the program allowed is the refusal of a log in
// which no line carries a day and a month, with nothing written.

#include <cstdint>
#include <cstdio>
#include <map>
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
#include "runtime/parse_number.h"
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

// The new log, and how the program ended: -1 when it did not.
struct Transformed {
  std::string out;
  int code;
  bool operator==(const Transformed&) const = default;
};

Transformed Transform(const std::string& log, const SettingsRecord& settings, uint32_t inBuf,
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
  // Nothing can fail on this host: any other end of the program is a fault.
  if (code != -1 && code != 1) Broken("the program ended inside the transformation");
  CloseText(OutLog);
  CloseText(InLog);
  if (TakeIoStatus() != 0) Broken("closing the logs failed");
  return {g_host.files["OUT"].data, code};
}

// Whether a line read from the log carries a day (columns 1-2) and a month
// (columns 4-5) that could be a date.
bool Dated(const std::string& line) {
  if (line.size() < 4) return false;
  const IntParse day = ParseInt(Str(line.substr(0, 2)));
  const IntParse month = ParseInt(Str(line.substr(3, 2)));
  return day.errorPos == 0 && month.errorPos == 0 && day.value >= 1 && day.value <= 31 &&
         month.value >= 1 && month.value <= 12;
}

// The output as lines; each must end in CR LF, and no line holds a CR or an LF.
std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t cr = out.find('\r', start);
    if (cr == std::string::npos || cr + 1 >= out.size() || out[cr + 1] != '\n') {
      Broken("an output line does not end in CR LF");
    }
    lines.push_back(out.substr(start, cr - start));
    if (lines.back().find('\n') != std::string::npos) Broken("an output line holds an LF");
    start = cr + 2;
  }
  return lines;
}

bool HoldsKeyword(const std::string& line) {
  for (const char* keyword : kKeywords) {
    if (line.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// The input lines from `first` on that no rule may drop: those without a
// keyword that no EMSI block's opening line stands 64 lines or fewer before.
// Counted by their text, so that it does not matter which of equal lines an
// output line came from.
std::map<std::string, int> LinesThatMustStay(const std::vector<std::string>& in, size_t first) {
  constexpr size_t kBlockBound = 64;
  std::map<std::string, int> stay;
  size_t lastOpening = std::string::npos;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].find(kKeywords[0]) != std::string::npos) lastOpening = i;
    const bool nearOpening = lastOpening != std::string::npos && i - lastOpening <= kBlockBound;
    if (i >= first && !HoldsKeyword(in[i]) && !nearOpening) ++stay[in[i]];
  }
  return stay;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  SettingsRecord settings;
  bool cutOff = data[0] & 8;
  Settings = SettingsRecord{};
  if (cutOff) {
    // A cut-off as the clock and SaveDays give it, often at the turn of the year.
    const uint16_t month = (data[1] & 1) ? 1 : static_cast<uint16_t>(1 + data[1] % 12);
    const uint16_t year = static_cast<uint16_t>(1996 + data[2] % 10);
    const Date today{year, month, static_cast<uint16_t>(1 + data[3] % DaysInMonth(month, year)), 0};
    ComputeCutOffFor(1 + (data[4] << 8 | data[3]) % 1500, today);
  }
  settings.CutYear = Settings.CutYear;
  settings.CutMonth = Settings.CutMonth;
  settings.CutDay = cutOff ? Settings.CutDay : 0;
  settings.TodayYear = Settings.TodayYear;
  settings.TodayMonth = Settings.TodayMonth;
  settings.TodayDay = Settings.TodayDay;
  settings.NoEmsi = data[0] & 1;
  settings.NoMin = data[0] & 2;
  settings.SaveFut = data[0] & 4;
  uint32_t inBuf = 1 + data[5] % 200;
  uint32_t outBuf = 1 + data[6] % 200;
  std::string log(reinterpret_cast<const char*>(data + 7), size - 7);

  const Transformed result = Transform(log, settings, inBuf, outBuf);
  if (Transform(log, settings, kTextBufferSize, kTextBufferSize) != result) {
    Broken("the buffer sizes changed the output");
  }
  const std::string& out = result.out;

  std::vector<std::string> in = fuzz::LineModel::Lines(log);
  if (result.code == 1) {
    if (!cutOff || in.empty()) Broken("refused a log without trimming by date, or an empty one");
    for (const std::string& line : in) {
      if (Dated(line)) Broken("refused a log with a dated line");
    }
    if (!out.empty()) Broken("a refused log was written");
    return 0;
  }
  std::vector<std::string> lines = OutputLines(out);
  // A subsequence of the input's lines, in their order.
  size_t k = 0;
  for (const std::string& line : lines) {
    while (k < in.size() && in[k] != line) ++k;
    if (k == in.size()) Broken("an output line is no input line, or out of order");
    ++k;
  }

  // The trimming keeps the first line that passes its test, which depends on
  // the line's text alone: it is the first input line with that text.
  size_t first = 0;
  if (cutOff) {
    if (lines.empty()) return 0;  // the trimming found nothing to keep
    while (in[first] != lines[0]) ++first;
    ++first;
  }
  std::map<std::string, int> written;
  for (const std::string& line : lines) ++written[line];
  for (const auto& [line, count] : LinesThatMustStay(in, first)) {
    if (written[line] < count) Broken("a line that no rule drops was lost");
  }

  bool anyKeyword = false;
  for (const std::string& line : in) anyKeyword = anyKeyword || HoldsKeyword(line);
  if (!cutOff && !anyKeyword && lines != in) Broken("a log without keywords was changed");
  return 0;
}
