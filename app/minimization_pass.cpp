#include "app/minimization_pass.h"

#include <cstring>
#include <utility>

#include "app/log_io.h"
#include "app/settings.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

constexpr FaultSite kSiteStart = Site(0x0002, 0x0010);
constexpr FaultSite kSiteEmsi = Site(0x0002, 0x0020);
constexpr FaultSite kSiteStep = Site(0x0002, 0x0030);
constexpr FaultSite kSiteEnd = Site(0x0002, 0x0040);

constexpr int kKeywordColumn = 16;

const CountedString kRemoteDate = Str("Remote date/time is");
const CountedString kSystem = Str("System:");
const CountedString kHandshake = Str("Handshake:");
const CountedString kCalling = Str("Calling");
const CountedString kPolling = Str("Polling");

bool Holds(const LogLine& line, const CountedString& keyword) {
  return !line.vacant && KeywordAt16(line.text, keyword);
}

bool Contains(const LogLine& line, const CountedString& keyword) {
  return !line.vacant && StrPos(keyword, line.text) != 0;
}

// The window: four buffers moved by swapping pointers, never by copying.
struct Window {
  LogLine slots[4];
  LogLine* prev = &slots[0];
  LogLine* cur = &slots[1];
  LogLine* next = &slots[2];
  LogLine* fresh = &slots[3];
};

Window g_window;

// CurLine := NextLine; read NextLine.
void Advance(Window& w, FaultSite site) {
  std::swap(w.cur, w.next);
  ReadLogLine(*w.next, site);
}

// Cuts an EMSI block whose opening line is in CurLine down to its System:
// line. Each search also ends when the input does, so a log cut off inside a
// block ends the pass instead of looping.
void EmsiCut(Window& w) {
  do {
    Advance(w, kSiteEmsi);
  } while (!w.cur->vacant && !Holds(*w.cur, kSystem));
  WriteLogLine(*w.cur, kSiteEmsi);
  do {
    Advance(w, kSiteEmsi);
  } while (!w.cur->vacant && !Holds(*w.cur, kHandshake));
  Advance(w, kSiteEmsi);
}

bool InnerOfRun(const Window& w, bool (*test)(const LogLine&, const CountedString&)) {
  bool noMin = Settings.NoMin;
  if (!noMin && test(*w.prev, kCalling) && test(*w.cur, kCalling) && test(*w.next, kCalling)) {
    return true;
  }
  return test(*w.prev, kPolling) && test(*w.cur, kPolling) && test(*w.next, kPolling);
}

}  // namespace

bool KeywordAt16(const CountedString& line, const CountedString& keyword) {
  const int start = kKeywordColumn - 1;
  if (keyword.len == 0 || line.len < start + keyword.len) return false;
  if (std::memcmp(line.text + start, keyword.text, keyword.len) != 0) return false;
  // The leftmost occurrence must be this one: none may begin further left.
  CountedString head;
  head.len = static_cast<uint8_t>(start + keyword.len - 1);
  std::memcpy(head.text, line.text, head.len);
  return StrPos(keyword, head) == 0;
}

void MinimizationPass() {
  Window& w = g_window;
  w = Window{};
  bool dropLine = false;
  if (InLogAtEnd(kSiteStart)) return;
  ReadLogLine(*w.prev, kSiteStart);
  WriteLogLine(*w.prev, kSiteStart);
  ReadLogLine(*w.cur, kSiteStart);
  ReadLogLine(*w.next, kSiteStart);

  const bool cutEmsi = Settings.NoEmsi && !Settings.NoMin;
  for (;;) {
    PollInterrupt();
    if (cutEmsi && Holds(*w.cur, kRemoteDate)) EmsiCut(w);
    dropLine = InnerOfRun(w, Holds);
    if (!dropLine) WriteLogLine(*w.cur, kSiteStep);
    ReadLogLine(*w.fresh, kSiteStep);
    LogLine* spare = dropLine ? w.cur : w.prev;
    if (!dropLine) w.prev = w.cur;
    w.cur = w.next;
    w.next = w.fresh;
    w.fresh = spare;
    dropLine = false;
    if (InLogAtEnd(kSiteStep)) break;
  }

  dropLine = InnerOfRun(w, Contains);
  if (!dropLine) WriteLogLine(*w.cur, kSiteEnd);
  WriteLogLine(*w.next, kSiteEnd);
}

}  // namespace kestravo
