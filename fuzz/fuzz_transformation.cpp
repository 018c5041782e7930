// The whole pass, Minimize from a line source into a sink, over arbitrary
// logs and settings, checked for what must hold whatever the rules did:
//
// - what the sink was given, kept and dropped in the order of its calls, is
//   the log as read (the end mark gone, long lines whole), each kept stretch
//   whole lines and each dropped line one line of it with its own line end:
//   nothing lost, nothing doubled, the order kept;
// - the head's lines before the first kept one are dropped by date (only
//   when the log is trimmed by date), and that first line is the first one
//   dated within the days kept (or ahead of them), by a reading of the date
//   rule of its own;
// - an EMSI line is dropped only when EMSI blocks are cut, with a line that
//   opens a block (itself dropped) at most 64 lines before it; a line of a
//   run only when it and the line after it hold the run's keyword, as does
//   a kept line before it. So a line without a keyword is dropped only by
//   date in the head or as EMSI detail;
// - a log without any keyword and without a cut-off comes out byte for byte
//   as read;
// - the read size changes nothing, nor whether the sink takes the dropped
//   lines: a sink that does not is given the same kept bytes and no drop;
// - the one refusal is the undated log: trimmed by date to nothing, no line
//   carrying a day and a month.
//
// Input: a byte of settings (NoEmsi 1, NoMin 2, SaveFut 4, a cut-off 8, the
// source not limited to the log's size 16, and in the top three bits how
// long runs may make the log, see RunsUpTo), four bytes of clock and
// SaveDays, two of read size, then the log (see ExpandLog).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/date_trim.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
#include "fuzz/line_model.h"
#include "fuzz/log_input.h"
#include "runtime/line_source.h"
#include "runtime/memory_host.h"
#include "runtime/parse_number.h"

using namespace kestravo;
using fuzz::ModelLine;

namespace {

MemoryHost g_host;
LineSource g_source;  // its buffer is no thing for the stack

constexpr std::string_view kOpening = "Remote date/time is";
constexpr std::string_view kKeywords[] = {kOpening, "System:", "Handshake:", "Calling", "Polling"};
constexpr size_t kBlockBound = 64;
constexpr int kPolling = 0, kCalling = 1;
constexpr std::string_view kRunKeywords[] = {"Polling", "Calling"};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "transformation property broken: %s\n", what);
  __builtin_trap();
}

struct Call {
  bool dropped;
  DropReason why;
  std::string bytes;
};

class RecordingSink final : public LineSink {
 public:
  RecordingSink() : LineSink(true) {}
  // Kept bytes that follow kept bytes join them: a long line comes in parts.
  void Keep(const unsigned char* bytes, size_t size) override {
    if (calls.empty() || calls.back().dropped) calls.push_back({false, DropReason::kDate, {}});
    calls.back().bytes.append(reinterpret_cast<const char*>(bytes), size);
  }
  void Drop(const unsigned char* line, uint32_t size, DropReason why) override {
    calls.push_back({true, why, std::string(reinterpret_cast<const char*>(line), size)});
  }
  void DropMore(const unsigned char* bytes, size_t size) override {
    if (calls.empty() || !calls.back().dropped) Broken("more of a dropped line, and none before");
    calls.back().bytes.append(reinterpret_cast<const char*>(bytes), size);
  }
  std::vector<Call> calls;
};

// The sink of a run that writes no archive.
class KeptOnlySink final : public LineSink {
 public:
  KeptOnlySink() : LineSink(false) {}
  void Keep(const unsigned char* bytes, size_t size) override {
    kept.append(reinterpret_cast<const char*>(bytes), size);
  }
  void Drop(const unsigned char*, uint32_t, DropReason) override {
    Broken("a sink that takes no dropped lines was given one");
  }
  void DropMore(const unsigned char*, size_t) override {
    Broken("a sink that takes no dropped lines was given one");
  }
  std::string kept;
};

// The pass over `log`, each read asking for at most `readSize` bytes (0: as
// many as the source asks for), the source limited to the log's size or not.
PassResult Run(const std::string& log, const Rules& rules, uint32_t readSize, bool sizeLimit,
               LineSink& sink) {
  g_host.files.clear();
  g_host.Install();
  g_host.files["IN"].data = log;
  FileHandle h = kNoHandle;
  if (g_host.Open("IN", OpenMode::kRead, &h) != 0) Broken("the log cannot be opened");
  g_source.Start(h, sizeLimit ? log.size() : UINT64_MAX);
  if (readSize != 0) g_source.LimitReads(readSize);
  const PassResult result = Minimize(g_source, sink, rules);
  // Nothing can fail on this host.
  if (g_source.Failure() != 0) Broken("a read failed");
  if (g_host.Close(h) != 0) Broken("the log cannot be closed");
  return result;
}

constexpr int kKept = -1;

// What became of each line of the log as read: kKept or the reason it was
// dropped. The calls must be the lines in order: a kept stretch whole lines,
// a dropped line exactly one.
std::vector<int> FatesOf(const std::vector<Call>& calls, const std::vector<ModelLine>& lines,
                         const std::string& asRead) {
  std::string all;
  for (const Call& call : calls) all += call.bytes;
  if (all != asRead) Broken("kept and dropped bytes in call order are not the log as read");
  std::vector<int> fates;
  size_t i = 0;
  for (const Call& call : calls) {
    if (call.dropped) {
      if (i == lines.size() || call.bytes != lines[i].Bytes()) {
        Broken("a dropped line is not the next line as read");
      }
      fates.push_back(static_cast<int>(call.why));
      ++i;
      continue;
    }
    for (size_t at = 0; at < call.bytes.size(); ++i) {
      if (i == lines.size()) Broken("kept bytes beyond the last line");
      const std::string bytes = lines[i].Bytes();
      if (call.bytes.compare(at, bytes.size(), bytes) != 0) {
        Broken("a kept stretch does not end with a whole line");
      }
      at += bytes.size();
      fates.push_back(kKept);
    }
  }
  if (i != lines.size()) Broken("lines neither kept nor dropped");
  return fates;
}

// Columns `from` and from + 1 (counted from 1) as a number 0..255.
bool DateColumn(const std::string& text, size_t from, int& value) {
  const IntParse p =
      ParseInt(Str(std::string_view(text).substr(std::min(from - 1, text.size()), 2)));
  value = p.value;
  return p.errorPos == 0 && p.value >= 0 && p.value <= 255;
}

// Whether a line carries a day (columns 1-2) and a month (columns 4-5) that
// could be a date.
bool Dated(const std::string& text) {
  int day = 0, month = 0;
  return DateColumn(text, 4, month) && DateColumn(text, 1, day) && month >= 1 && month <= 12 &&
         day >= 1 && day <= 31;
}

// Days since 1 January 1970 of a date of the Gregorian calendar, and back.
long DayNumber(int year, int month, int day) {
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long yoe = year - era * 400;
  const long doy = (153L * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void MonthAndDayOf(long n, int& month, int& day) {
  n += 719468;
  const long era = (n >= 0 ? n : n - 146096) / 146097;
  const long doe = n - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

// The date rule read plainly: a line is kept when its month and day are
// those of one of the days from the cut-off up to today (the log's dates
// carry no year); and, when future lines are saved, when they come round
// again after today no later than they did before the cut-off, counting
// back from the day before it. A month or a day that is no number keeps
// nothing.
class HeadModel {
 public:
  explicit HeadModel(const SettingsRecord& s) : saveFut_(s.SaveFut) {
    const long cut = DayNumber(s.CutYear, s.CutMonth, s.CutDay);
    const long today = DayNumber(s.TodayYear, s.TodayMonth, s.TodayDay);
    int month = 0, day = 0;
    for (long n = today; n >= cut && n > today - 2000; --n) {
      MonthAndDayOf(n, month, day);
      daysKept_[month][day] = true;
    }
    bool older[13][32] = {};
    for (long k = 1; k <= 2000; ++k) {
      MonthAndDayOf(today + k, month, day);
      if (!daysKept_[month][day] && !older[month][day]) ahead_[month][day] = true;
      MonthAndDayOf(cut - k, month, day);
      if (!daysKept_[month][day] && !ahead_[month][day]) older[month][day] = true;
    }
  }

  bool Keeps(const std::string& text) const {
    int month = 0, day = 0;
    if (!DateColumn(text, 4, month) || !DateColumn(text, 1, day)) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    return daysKept_[month][day] || (saveFut_ && ahead_[month][day]);
  }

 private:
  bool saveFut_;
  bool daysKept_[13][32] = {};
  bool ahead_[13][32] = {};
};

bool Holds(const ModelLine& line, std::string_view keyword) {
  return line.text.find(keyword) != std::string::npos;
}

bool HoldsKeyword(const ModelLine& line) {
  for (std::string_view keyword : kKeywords) {
    if (Holds(line, keyword)) return true;
  }
  return false;
}

void CheckFates(const std::vector<int>& fates, const std::vector<ModelLine>& lines,
                const SettingsRecord& settings, const Rules& rules) {
  const size_t n = lines.size();
  size_t firstKept = 0;
  while (firstKept < n && fates[firstKept] != kKept) ++firstKept;
  if (rules.trimHead) {
    const HeadModel head(settings);
    size_t expected = 0;
    while (expected < n && !head.Keeps(lines[expected].text)) ++expected;
    if (firstKept != expected) Broken("the first kept line is not the first one the date keeps");
  } else if (n != 0 && firstKept != 0) {
    Broken("the first line was dropped without a cut-off");
  }
  // The first kept line holding each keyword a run is made of.
  size_t keptBefore[2] = {n, n};
  for (size_t i = 0; i < n; ++i) {
    const int fate = fates[i];
    for (int k : {kPolling, kCalling}) {
      if (keptBefore[k] == n && fate == kKept && Holds(lines[i], kRunKeywords[k]))
        keptBefore[k] = i;
    }
    if (i < firstKept) {
      if (fate != static_cast<int>(DropReason::kDate))
        Broken("a head line dropped but not by date");
      continue;
    }
    if (fate == kKept) continue;
    switch (static_cast<DropReason>(fate)) {
      case DropReason::kDate: Broken("a line after the first kept one dropped by date");
      case DropReason::kEmsi: {
        if (!rules.cutEmsi) Broken("EMSI detail dropped while blocks are kept");
        bool opened = false;
        for (size_t j = i; j > firstKept && i - j <= kBlockBound && !opened; --j) {
          opened = Holds(lines[j], kOpening) && fates[j] == static_cast<int>(DropReason::kEmsi);
        }
        if (!opened) Broken("an EMSI line dropped without an opening line 64 lines before it");
        break;
      }
      case DropReason::kRun: {
        const bool polling = i + 1 < n && keptBefore[kPolling] < i &&
                             Holds(lines[i], kRunKeywords[kPolling]) &&
                             Holds(lines[i + 1], kRunKeywords[kPolling]);
        const bool calling = rules.collapseCalling && i + 1 < n && keptBefore[kCalling] < i &&
                             Holds(lines[i], kRunKeywords[kCalling]) &&
                             Holds(lines[i + 1], kRunKeywords[kCalling]);
        if (!polling && !calling) Broken("a line dropped as a run's inner line is none");
        break;
      }
      default: Broken("a drop with no reason known");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const bool cutOff = data[0] & 8;
  SettingsRecord settings;
  if (cutOff) {
    // A cut-off as the clock and SaveDays give it, often at the turn of the year.
    const uint16_t month = (data[1] & 1) ? 1 : static_cast<uint16_t>(1 + data[1] % 12);
    const uint16_t year = static_cast<uint16_t>(1996 + data[2] % 10);
    const Date today{year, month, static_cast<uint16_t>(1 + data[3] % DaysInMonth(month, year)), 0};
    // At most 1500 days back from 1996 on: never before year 1.
    if (!ComputeCutOffFor(1 + (data[4] << 8 | data[3]) % 1500, today, settings).Ok()) {
      __builtin_trap();
    }
  }
  if (!cutOff) settings.CutDay = 0;
  settings.NoEmsi = data[0] & 1;
  settings.NoMin = data[0] & 2;
  settings.SaveFut = data[0] & 4;
  const bool sizeLimit = !(data[0] & 16);
  const Rules rules = RulesOf(settings);
  // Mostly short reads, where the edges of the buffer lie; now and then
  // any size.
  const uint32_t wanted =
      (data[6] & 0x80) ? 1 + (((data[6] & 0x7fu) << 9 | static_cast<uint32_t>(data[5]) << 1) %
                              LineSource::kReadSize)
                       : 1 + data[5] % 200u;
  const std::string log =
      fuzz::ExpandLog(std::string_view(reinterpret_cast<const char*>(data + 7), size - 7),
                      fuzz::RunsUpTo(data[0] >> 5));

  const std::vector<ModelLine> lines = fuzz::LineModel::LinesWithEnds(log);
  const std::string asRead = fuzz::LineModel::AsRead(lines);

  RecordingSink sink;
  const PassResult result = Run(log, rules, 0, sizeLimit, sink);
  const std::vector<int> fates = FatesOf(sink.calls, lines, asRead);
  CheckFates(fates, lines, settings, rules);

  const bool anyKept = std::find(fates.begin(), fates.end(), kKept) != fates.end();
  bool anyDated = false, anyKeyword = false;
  for (const ModelLine& line : lines) {
    anyDated = anyDated || Dated(line.text);
    anyKeyword = anyKeyword || HoldsKeyword(line);
  }
  const bool undated = rules.trimHead && !anyKept && !lines.empty() && !anyDated;
  if (result.undated != undated) {
    Broken(result.undated ? "refused a log with a dated line, or one with a line kept"
                          : "an undated log trimmed to nothing was not refused");
  }

  std::string kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (fates[i] == kKept) kept += lines[i].Bytes();
  }
  if (!cutOff && !anyKeyword && kept != asRead) Broken("a log without keywords was changed");

  for (uint32_t readSize : {1u, 7u, 300u, wanted}) {
    RecordingSink again;
    const PassResult r =
        Run(log, rules, fuzz::ReadSizeFor(readSize, log.size()), !sizeLimit, again);
    if (r.undated != result.undated || FatesOf(again.calls, lines, asRead) != fates) {
      Broken("the read size changed what was kept or dropped");
    }
  }
  KeptOnlySink keptOnly;
  const PassResult r = Run(log, rules, fuzz::ReadSizeFor(wanted, log.size()), sizeLimit, keptOnly);
  if (r.undated != result.undated || keptOnly.kept != kept) {
    Broken("a sink without the dropped lines was given other kept lines");
  }
  return 0;
}
