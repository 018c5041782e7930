#include "app/minimization_pass.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "app/buffered_steps.h"
#include "app/fatal_error.h"
#include "app/log_io.h"
#include "app/log_replacement.h"
#include "app/settings.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

constexpr FaultSite kSiteStart = Site(0x0002, 0x0010);
constexpr FaultSite kSiteEmsi = Site(0x0002, 0x0020);
constexpr FaultSite kSiteStep = Site(0x0002, 0x0030);
constexpr FaultSite kSiteEnd = Site(0x0002, 0x0040);

constexpr int kKeywordColumn = 16;

const CountedString kCalling = Str("Calling");
const CountedString kPolling = Str("Polling");

// One buffer of the window: a line of the log and, once a rule has asked,
// the keyword it holds.
struct Slot {
  LogLine line;
  bool classified = false;
  Keyword keyword = Keyword::kNone;
};

Keyword KeywordOf(const LogLine& line) {
  return line.vacant ? Keyword::kNone : kestravo::KeywordOf(line.text.text, line.text.len);
}

// A line is classified once, however often the window tests it, and only
// when a rule first asks: the run test looks at NextLine only when PrevLine
// and CurLine already match, so most lines are classified as CurLine.
Keyword KeywordIn(Slot& slot) {
  if (!slot.classified) {
    slot.keyword = KeywordOf(slot.line);
    slot.classified = true;
  }
  return slot.keyword;
}

void ReadSlot(Slot& slot, FaultSite site) {
  ReadLogLine(slot.line, site);
  slot.classified = false;
}

bool Contains(const Slot& slot, const CountedString& keyword) {
  return !slot.line.vacant && StrPos(keyword, slot.line.text) != 0;
}

// An EMSI block is cut only when its Handshake: line lies within this many
// lines after its opening line; so many lines are read ahead to know.
constexpr int kBlockBound = 64;

// Lines read ahead of NextLine, oldest first, in a ring of buffers. The
// window takes them before it reads InLog again.
struct LookAhead {
  static constexpr uint32_t kRing = kBlockBound;  // a power of two
  Slot slots[kRing];
  Slot* ring[kRing];
  uint32_t head = 0;
  uint32_t count = 0;
};

// The window: four buffers moved by swapping pointers, never by copying,
// and the lines read ahead of it.
struct Window {
  Slot slots[4];
  Slot* prev = &slots[0];
  Slot* cur = &slots[1];
  Slot* next = &slots[2];
  Slot* fresh = &slots[3];
  LookAhead ahead;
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
  for (uint32_t i = 0; i < LookAhead::kRing; ++i) {
    w.ahead.slots[i] = Slot{};
    w.ahead.ring[i] = &w.ahead.slots[i];
  }
  w.ahead.head = w.ahead.count = 0;
}

// Reads the next line of the log into the buffer `slot` points to: the
// oldest line read ahead, whose buffer then changes places with it, or else
// a line of InLog.
void Take(Window& w, Slot*& slot, FaultSite site) {
  LookAhead& a = w.ahead;
  if (a.count == 0) {
    ReadSlot(*slot, site);
    return;
  }
  std::swap(slot, a.ring[a.head]);
  a.head = (a.head + 1) % LookAhead::kRing;
  --a.count;
}

// The log is at its end once nothing is left read ahead either.
bool AtEnd(const Window& w, FaultSite site) { return w.ahead.count == 0 && InLogAtEnd(site); }

// The line `n` lines after NextLine (n >= 1), read ahead as far as needed;
// null at the end of the log.
Slot* Ahead(Window& w, uint32_t n) {
  LookAhead& a = w.ahead;
  while (a.count < n) {
    if (InLogAtEnd(kSiteEmsi)) return nullptr;
    ReadSlot(*a.ring[(a.head + a.count) % LookAhead::kRing], kSiteEmsi);
    ++a.count;
  }
  return a.ring[(a.head + n - 1) % LookAhead::kRing];
}

// Whether the EMSI block that CurLine opens closes in time: a System: line
// and after it a Handshake: line follow within kBlockBound lines, with no
// other opening line before that Handshake:. A session whose detail breaks
// off (a crash, a cut log) must not take the log after it along.
bool BlockCloses(Window& w) {
  bool system = false;
  for (uint32_t n = 0; n < kBlockBound; ++n) {
    Slot* line = n == 0 ? w.next : Ahead(w, n);
    if (line == nullptr || line->line.vacant) return false;
    const Keyword keyword = KeywordIn(*line);
    if (keyword == Keyword::kRemoteDate) return false;
    if (system && keyword == Keyword::kHandshake) return true;
    system = system || keyword == Keyword::kSystem;
  }
  return false;
}

// CurLine := NextLine; read NextLine.
void Advance(Window& w, FaultSite site) {
  std::swap(w.cur, w.next);
  Take(w, w.next, site);
}

// Cuts the EMSI block whose opening line is in CurLine down to its System:
// line; BlockCloses has seen both lines the searches stop at.
void EmsiCut(Window& w) {
  do {
    Advance(w, kSiteEmsi);
  } while (KeywordIn(*w.cur) != Keyword::kSystem);
  WriteLogLine(w.cur->line, kSiteEmsi);
  do {
    Advance(w, kSiteEmsi);
  } while (KeywordIn(*w.cur) != Keyword::kHandshake);
  Advance(w, kSiteEmsi);
}

// NextLine, the newest, is asked last.
bool AllThree(const Window& w, Keyword keyword) {
  return KeywordIn(*w.prev) == keyword && KeywordIn(*w.cur) == keyword &&
         KeywordIn(*w.next) == keyword;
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

StepLine ViewOf(Slot& slot) {
  return StepLine{slot.line.text.text, slot.line.text.len, KeywordIn(slot)};
}

void Hold(Slot& slot, const CountedString& text, Keyword keyword) {
  slot.line.text = text;
  slot.line.vacant = false;
  slot.classified = true;
  slot.keyword = keyword;
}

// As many steps as the lines in InLog's buffer allow, done there in place;
// false when not one step could be done so. Lines read ahead come first, so
// only once none wait.
bool StepsInBuffer(Window& w, const StepRules& rules) {
  if (w.ahead.count != 0 || w.prev->line.vacant || w.cur->line.vacant || w.next->line.vacant) {
    return false;
  }
  StepWindow steps{ViewOf(*w.prev), ViewOf(*w.cur), ViewOf(*w.next)};
  if (!RunBufferedSteps(steps, rules)) return false;
  // The lines may lie in InLog's buffer or in the window's own buffers:
  // copied aside first, since the latter are overwritten.
  CountedString text[3];
  const StepLine* lines[3] = {&steps.prev, &steps.cur, &steps.next};
  for (int i = 0; i < 3; ++i) {
    text[i].len = static_cast<uint8_t>(lines[i]->len);
    std::memcpy(text[i].text, lines[i]->text, lines[i]->len);
  }
  Hold(*w.prev, text[0], steps.prev.keyword);
  Hold(*w.cur, text[1], steps.cur.keyword);
  Hold(*w.next, text[2], steps.next.keyword);
  return true;
}

}  // namespace

bool KeywordAt16(const CountedString& line, const CountedString& keyword) {
  const int start = kKeywordColumn - 1;
  if (keyword.len == 0 || line.len < start + keyword.len) return false;
  if (std::memcmp(line.text + start, keyword.text, keyword.len) != 0) return false;
  // The leftmost occurrence must be this one: none may begin further left.
  const unsigned char* end = line.text + start;
  for (const unsigned char* p = line.text; p < end; ++p) {
    p = static_cast<const unsigned char*>(std::memchr(p, keyword.text[0], end - p));
    if (p == nullptr) return true;
    if (std::memcmp(p, keyword.text, keyword.len) == 0) return false;
  }
  return true;
}

void MinimizationPass() {
  Window& w = g_window;
  ResetWindow(w);
  if (InLogAtEnd(kSiteStart)) return;
  ReadSlot(*w.prev, kSiteStart);
  WriteLogLine(w.prev->line, kSiteStart);
  ReadSlot(*w.cur, kSiteStart);
  ReadSlot(*w.next, kSiteStart);

  const bool cutEmsi = Settings.NoEmsi && !Settings.NoMin;
  StepRules rules;
  rules.cutEmsi = cutEmsi;
  rules.runs = 1u << static_cast<int>(Keyword::kPolling) |
               (Settings.NoMin ? 0u : 1u << static_cast<int>(Keyword::kCalling));
  rules.stepSite = kSiteStep;
  rules.emsiSite = kSiteEmsi;
  for (;;) {
    PollInterrupt();
    if (StepsInBuffer(w, rules)) continue;
    if (cutEmsi && KeywordIn(*w.cur) == Keyword::kRemoteDate && BlockCloses(w)) EmsiCut(w);
    const bool dropLine = InnerOfRun(w);
    if (!dropLine) WriteLogLine(w.cur->line, kSiteStep);
    Take(w, w.fresh, kSiteStep);
    // A dropped line leaves PrevLine as it was; its buffer is the one freed.
    Slot* spare = dropLine ? w.cur : w.prev;
    if (!dropLine) w.prev = w.cur;
    w.cur = w.next;
    w.next = w.fresh;
    w.fresh = spare;
    if (AtEnd(w, kSiteStep)) break;
  }

  if (!InnerOfRunAtEnd(w)) WriteLogLine(w.cur->line, kSiteEnd);
  WriteLogLine(w.next->line, kSiteEnd);
}

}  // namespace kestravo
