#include "app/minimization_pass.h"

#include <cstdint>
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

// The keyword a line holds at column 16; lines are classified once, when
// they are read, since the window tests each of them several times.
enum class Keyword : uint8_t { kNone, kRemoteDate, kSystem, kHandshake, kCalling, kPolling };

// One buffer of the window: a line of the log and the keyword it holds.
struct Slot {
  LogLine line;
  Keyword keyword = Keyword::kNone;
};

uint32_t FourBytesAt(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Keyword KeywordOf(const LogLine& line) {
  struct Candidate {
    const CountedString& text;
    Keyword keyword;
  };
  static const Candidate kCandidates[] = {
      {kCalling, Keyword::kCalling},     {kPolling, Keyword::kPolling},
      {kRemoteDate, Keyword::kRemoteDate}, {kSystem, Keyword::kSystem},
      {kHandshake, Keyword::kHandshake},
  };
  constexpr int kShortest = 7;  // "System:", "Calling", "Polling"
  if (line.vacant || line.text.len < kKeywordColumn - 1 + kShortest) return Keyword::kNone;
  // No two keywords begin with the same four characters, so those at
  // column 16 leave at most one candidate to check in full.
  const uint32_t head = FourBytesAt(line.text.text + kKeywordColumn - 1);
  for (const Candidate& c : kCandidates) {
    if (head == FourBytesAt(c.text.text)) {
      return KeywordAt16(line.text, c.text) ? c.keyword : Keyword::kNone;
    }
  }
  return Keyword::kNone;
}

void ReadSlot(Slot& slot, FaultSite site) {
  ReadLogLine(slot.line, site);
  slot.keyword = KeywordOf(slot.line);
}

bool Contains(const Slot& slot, const CountedString& keyword) {
  return !slot.line.vacant && StrPos(keyword, slot.line.text) != 0;
}

// The window: four buffers moved by swapping pointers, never by copying.
struct Window {
  Slot slots[4];
  Slot* prev = &slots[0];
  Slot* cur = &slots[1];
  Slot* next = &slots[2];
  Slot* fresh = &slots[3];
};

Window g_window;

// Empties the buffers and points the roles at them again. Assigning a fresh
// Window would leave the roles pointing into the temporary.
void ResetWindow(Window& w) {
  for (Slot& slot : w.slots) slot = Slot{};
  w.prev = &w.slots[0];
  w.cur = &w.slots[1];
  w.next = &w.slots[2];
  w.fresh = &w.slots[3];
}

// CurLine := NextLine; read NextLine.
void Advance(Window& w, FaultSite site) {
  std::swap(w.cur, w.next);
  ReadSlot(*w.next, site);
}

// Cuts an EMSI block whose opening line is in CurLine down to its System:
// line. Each search also ends when the input does, so a log cut off inside a
// block ends the pass instead of looping.
void EmsiCut(Window& w) {
  do {
    Advance(w, kSiteEmsi);
  } while (!w.cur->line.vacant && w.cur->keyword != Keyword::kSystem);
  WriteLogLine(w.cur->line, kSiteEmsi);
  do {
    Advance(w, kSiteEmsi);
  } while (!w.cur->line.vacant && w.cur->keyword != Keyword::kHandshake);
  Advance(w, kSiteEmsi);
}

bool AllThree(const Window& w, Keyword keyword) {
  return w.prev->keyword == keyword && w.cur->keyword == keyword && w.next->keyword == keyword;
}

// The run test of a step: CurLine is an inner line of a run.
bool InnerOfRun(const Window& w) {
  return (!Settings.NoMin && AllThree(w, Keyword::kCalling)) || AllThree(w, Keyword::kPolling);
}

// The looser test at the end of the pass: the keyword anywhere in the line.
bool InnerOfRunAtEnd(const Window& w) {
  auto all = [&w](const CountedString& keyword) {
    return Contains(*w.prev, keyword) && Contains(*w.cur, keyword) && Contains(*w.next, keyword);
  };
  return (!Settings.NoMin && all(kCalling)) || all(kPolling);
}

}  // namespace

bool KeywordAt16(const CountedString& line, const CountedString& keyword) {
  const int start = kKeywordColumn - 1;
  if (keyword.len == 0 || line.len < start + keyword.len) return false;
  if (std::memcmp(line.text + start, keyword.text, keyword.len) != 0) return false;
  // The leftmost occurrence must be this one: none may begin further left.
  for (int p = 0; p < start; ++p) {
    if (line.text[p] == keyword.text[0] &&
        std::memcmp(line.text + p, keyword.text, keyword.len) == 0) {
      return false;
    }
  }
  return true;
}

void MinimizationPass() {
  Window& w = g_window;
  ResetWindow(w);
  bool dropLine = false;
  if (InLogAtEnd(kSiteStart)) return;
  ReadSlot(*w.prev, kSiteStart);
  WriteLogLine(w.prev->line, kSiteStart);
  ReadSlot(*w.cur, kSiteStart);
  ReadSlot(*w.next, kSiteStart);

  const bool cutEmsi = Settings.NoEmsi && !Settings.NoMin;
  for (;;) {
    PollInterrupt();
    if (cutEmsi && w.cur->keyword == Keyword::kRemoteDate) EmsiCut(w);
    dropLine = InnerOfRun(w);
    if (!dropLine) WriteLogLine(w.cur->line, kSiteStep);
    ReadSlot(*w.fresh, kSiteStep);
    Slot* spare = dropLine ? w.cur : w.prev;
    if (!dropLine) w.prev = w.cur;
    w.cur = w.next;
    w.next = w.fresh;
    w.fresh = spare;
    dropLine = false;
    if (InLogAtEnd(kSiteStep)) break;
  }

  dropLine = InnerOfRunAtEnd(w);
  if (!dropLine) WriteLogLine(w.cur->line, kSiteEnd);
  WriteLogLine(w.next->line, kSiteEnd);
}

}  // namespace kestravo
