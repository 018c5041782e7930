// The steps of the minimization pass for lines that lie whole in InLog's
// read buffer: the same rules as the pass's own steps, without copying a
// line in or out, and with the kept lines moved to OutLog in bulk.
#pragma once

#include <cstdint>

#include "runtime/termination.h"

namespace kestravo {

// The keyword a line holds at column 16.
enum class Keyword : uint8_t { kNone, kRemoteDate, kSystem, kHandshake, kCalling, kPolling };

// The keyword at column 16 of the `len` bytes at `text` (its leftmost
// occurrence there); at least 35 bytes at `text` may be read.
Keyword KeywordOf(const unsigned char* text, uint32_t len);

// A line of the window as the steps see it.
struct StepLine {
  const unsigned char* text = nullptr;
  uint32_t len = 0;
  Keyword keyword = Keyword::kNone;
};

// The window at the top of a step: PrevLine's keyword and text, CurLine and
// NextLine, none of them vacant.
struct StepWindow {
  StepLine prev, cur, next;
};

// What the steps go by: whether EMSI blocks are cut, the keywords whose runs
// lose their inner lines (bit k for Keyword k), and where a failed write of
// a step's line and of a cut block's System: line is reported.
struct StepRules {
  bool cutEmsi = false;
  uint32_t runs = 0;
  FaultSite stepSite{}, emsiSite{};
};

// Runs steps of the pass as long as every line a step reads lies whole in
// InLog's buffer and InLog stays short of its end; `w` is then the window
// at the top of the next step, and its lines may lie in InLog's buffer
// (valid until the buffer is refilled). False when no step could be run:
// `w` and both logs are as they were.
bool RunBufferedSteps(StepWindow& w, const StepRules& rules);

}  // namespace kestravo
