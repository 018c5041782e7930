// The rules of the pass, each written once: the head trimmed by date, the
// EMSI cut and the run collapse, as steps over one line at a time, and the
// word a line is to them (Held). The pass takes lines in two loops, over the
// lines it read into its window and over the lines of the source's buffer
// (minimization_pass.cpp); both take each line with TakeLine, and each gives
// the steps its window of lines through a small class of its own. A new
// rule is a piece here and a case in TakeLine.
#pragma once

#include <cassert>
#include <cstdint>
#include <string_view>

#include "app/date_trim.h"
#include "app/keywords.h"
#include "app/minimization_pass.h"
#include "runtime/line_source.h"

namespace kestravo::pass_internal {

// An EMSI block is cut only when its Handshake: line lies within this many
// lines after its opening line; so many lines are read ahead to know.
constexpr uint32_t kBlockBound = 64;

// What the rules make of a keyword, in the bits of a Held: the keyword, a
// bit of its own when its runs lose their inner lines (`runs`: bit k set
// for Keyword k), and the stop bit when it opens an EMSI block to cut.
struct KeywordCodes {
  uint64_t code[kKeywordCount] = {};
};

// A line of the window: where it lies in the source, its length with its
// line end, the line end's length, and the code of the keyword it holds, all
// in one word: so the window of the steps stays in registers, and an inner
// line of a run is found by the AND of three words. Vacant once the source
// has no more lines: it is never put out and holds no keyword.
class Held {
 public:
  static constexpr KeywordCodes CodesOf(uint32_t runs, bool cutEmsi) {
    KeywordCodes codes;
    for (int k = 0; k < kKeywordCount; ++k) {
      codes.code[k] = uint64_t{static_cast<uint32_t>(k)} << kKindShift |
                      uint64_t{runs >> k & 1u} << (kRunShift + k) |
                      (cutEmsi && k == static_cast<int>(Keyword::kRemoteDate) ? kStop : 0);
    }
    return codes;
  }

  // A line of the source as the window holds it, at the position `at`, its
  // keyword coded by `codes`.
  static Held Classify(uint64_t at, const SourceLine& line, const unsigned char* text,
                       const KeywordCodes& codes) {
    return Held(at, line.len, line.eol, codes.code[static_cast<int>(KeywordOf(text, line.len))]);
  }

  Held() = default;
  Held(uint64_t at, uint32_t len, uint32_t eol, uint64_t code)
      : word_(at << kAtShift | (len + eol) | eol << kEolShift | code) {
    // A position has 42 bits: 4 TiB of log.
    assert(at < uint64_t{1} << (64 - kAtShift) && len <= 0xff && eol <= 2);
  }

  uint64_t At() const { return word_ >> kAtShift; }
  uint32_t Span() const { return static_cast<uint32_t>(word_ & 0x1ff); }
  uint32_t Len() const { return Span() - static_cast<uint32_t>(word_ >> kEolShift & 3); }
  uint64_t End() const { return At() + Span(); }
  Keyword Kind() const { return static_cast<Keyword>(word_ >> kKindShift & 7); }
  bool Vacant() const { return (word_ & kVacant) != 0; }
  // It opens an EMSI block to cut.
  bool Stops() const { return (word_ & kStop) != 0; }
  bool operator==(const Held& other) const { return word_ == other.word_; }
  // The same line with its position `by` further on (modulo 2^42).
  Held Moved(uint64_t by) const { return Held(word_ + (by << kAtShift)); }

  // Whether `cur`, with `prev` before and `next` after it, is an inner line
  // of a run: the three carry the same keyword, one whose runs collapse.
  // Without a branch: runs come and go in a mailer's log.
  static bool InnerOfRun(const Held& prev, const Held& cur, const Held& next) {
    return (prev.word_ & cur.word_ & next.word_ & kRunBits) != 0;
  }

 private:
  explicit Held(uint64_t word) : word_(word) {}
  static constexpr int kEolShift = 9, kKindShift = 11, kRunShift = 16, kAtShift = 22;
  static constexpr uint64_t kVacant = uint64_t{1} << 14, kStop = uint64_t{1} << 15;
  static constexpr uint64_t kRunBits = uint64_t{(1u << kKeywordCount) - 1} << kRunShift;
  uint64_t word_ = kVacant;
};
static_assert(LineSource::kMaxLine + 2 <= 0x1ff && kKeywordCount <= 6, "the fields of a Held fit");

// The date trim: the head's lines are dropped up to the first one dated in
// the days kept, which is kept, and the other rules take the lines from
// there on.
class HeadTrim {
 public:
  explicit HeadTrim(const HeadRule& rule) : rule_(rule) {}
  // Whether the head ends at this line.
  bool EndsAt(const unsigned char* text, uint32_t len) {
    return KeepHeadLine(text, len, rule_, dated_);
  }
  // One of the lines seen carried a day and a month.
  bool Dated() const { return dated_; }

 private:
  const HeadRule& rule_;
  bool dated_ = false;
};

// The run collapse: CurLine, between PrevLine and NextLine, is an inner line
// of a run of a keyword whose runs collapse and is dropped, PrevLine
// staying; or it is kept and becomes PrevLine.
class RunCollapse {
 public:
  // Bit k set when runs of Keyword k lose their inner lines: runs of
  // Polling lines always do, runs of Calling lines unless the rules keep
  // them.
  static constexpr uint32_t kPollingRuns = 1u << static_cast<int>(Keyword::kPolling);
  static constexpr uint32_t kCallingRuns = 1u << static_cast<int>(Keyword::kCalling);
  static uint32_t RunsOf(const Rules& rules) {
    return kPollingRuns | (rules.collapseCalling ? kCallingRuns : 0u);
  }

  // The step. Inline in every loop it steps: it is taken for nearly every
  // line.
  template <class KeepFn, class DropFn>
  [[gnu::always_inline]] static void Step(Held& prev, const Held& cur, const Held& next,
                                          KeepFn&& keep, DropFn&& drop) {
    if (Held::InnerOfRun(prev, cur, next)) [[unlikely]] {
      drop(cur);
    } else {
      keep(cur);
      prev = cur;
    }
  }

  // The looser test for CurLine when no line follows NextLine: the keyword
  // anywhere in each of the three lines (a vacant line's text is empty).
  static bool InnerAtEnd(std::string_view prev, std::string_view cur, std::string_view next,
                         bool collapseCalling) {
    auto all = [&](Keyword keyword) {
      const std::string_view text = KeywordText(keyword);
      return prev.find(text) != std::string_view::npos &&
             cur.find(text) != std::string_view::npos && next.find(text) != std::string_view::npos;
    };
    return (collapseCalling && all(Keyword::kCalling)) || all(Keyword::kPolling);
  }
};

// Whether an EMSI block closes: a block, from its opening line through the
// first Handshake: line after a System: line, is cut to its first System:
// line when that Handshake: follows within kBlockBound lines with no other
// opening line before it. A session whose detail breaks off (a crash, a cut
// log) must not take the log after it along. Sees the lines after the
// opening line one by one.
class EmsiBlock {
 public:
  // Sees the next line; true once the block is decided.
  bool See(const Held& line) {
    ++seen_;
    const Keyword keyword = line.Kind();
    if (keyword == Keyword::kRemoteDate) return Decide(false);
    if (!kept_.Vacant() && keyword == Keyword::kHandshake) {
      last_ = line;
      return Decide(true);
    }
    kept_ = keyword == Keyword::kSystem && kept_.Vacant() ? line : kept_;
    return seen_ == kBlockBound && Decide(false);
  }
  // How many lines were seen.
  uint32_t Seen() const { return seen_; }
  // Whether the block decided closes; of one that does, the line the cut
  // keeps and its last line.
  bool Closes() const { return closes_; }
  const Held& Kept() const { return kept_; }
  const Held& Last() const { return last_; }

 private:
  bool Decide(bool closes) {
    closes_ = closes;
    return true;
  }
  uint32_t seen_ = 0;
  bool closes_ = false;
  Held kept_, last_;
};

// The EMSI cut, where it stands between two lines. A block that CurLine
// opens is seen line by line from NextLine on, CurLine and NextLine staying;
// once it closes its lines are dropped but the one it keeps, which is kept
// and does not become PrevLine, and the two lines after it become CurLine
// and NextLine. That CurLine opens no block: it is decided as it stands, as
// is an opening line whose block does not close.
class EmsiCut {
 public:
  enum class Phase : uint8_t {
    kSteps,         // CurLine and NextLine are there; CurLine may open a block
    kSearching,     // CurLine opens a block: the lines after it are seen
    kAfterCut,      // a block was cut: the next line taken is CurLine
    kAfterCutNext,  // and the one after it NextLine
    kAsItStands,    // CurLine opens no block, whatever it holds
  };

  Phase phase = Phase::kSteps;
  EmsiBlock block;

  // How many lines after CurLine the line lies that the steps take next.
  uint32_t Ahead() const {
    switch (phase) {
      case Phase::kAfterCut: return 0;
      case Phase::kAfterCutNext: return 1;
      case Phase::kSearching: return 1 + block.Seen();
      default: return 2;
    }
  }

  // The lines ended: a block being seen is open, and CurLine is then
  // decided as it stands. False when no block was being seen.
  bool LinesEnded() {
    if (phase != Phase::kSearching) return false;
    phase = Phase::kAsItStands;
    return true;
  }
};

// Takes `fresh`, the line after NextLine (or, after a cut, the line that
// fills the window): the EMSI cut's step, then the run collapse's for
// CurLine, and the window moves on one line. `lines` is the loop's window:
//   Cur(), Next()        CurLine and NextLine;
//   SetCur(l), SetNext(l) fill the window after a cut;
//   Shift(l)             CurLine := NextLine, NextLine := l;
//   Kept(l), Dropped(l)  CurLine kept (as the new PrevLine) or dropped by
//                        the run collapse;
//   CutsHere()           whether this loop may see and cut a block;
//   Cut(block)           the cut of the block CurLine opens, which closed.
// False when the loop gives the lines after NextLine back, to be taken
// again by the other loop: a block it does not cut (CutsHere false), or
// one that does not close (CurLine then decided as it stands). Inline in
// every loop: it is taken for every line.
template <bool kCutEmsi, class Lines>
[[gnu::always_inline]] inline bool TakeLine(const Held& fresh, Held& prev, EmsiCut& emsi,
                                            Lines& lines) {
  using Phase = EmsiCut::Phase;
  if (kCutEmsi) {
    // The block seen, line by line; false when it does not close.
    auto see = [&](const Held& line) {
      if (!emsi.block.See(line)) return true;
      if (!emsi.block.Closes()) {
        emsi.phase = Phase::kAsItStands;
        return false;
      }
      lines.Cut(emsi.block);
      emsi.phase = Phase::kAfterCut;
      return true;
    };
    if (emsi.phase != Phase::kSteps) [[unlikely]] {
      switch (emsi.phase) {
        case Phase::kSearching: return see(fresh);
        case Phase::kAfterCut:
          lines.SetCur(fresh);
          emsi.phase = Phase::kAfterCutNext;
          return true;
        case Phase::kAfterCutNext:
          lines.SetNext(fresh);
          emsi.phase = Phase::kAsItStands;
          return true;
        default: emsi.phase = Phase::kSteps; break;
      }
    } else if (lines.Cur().Stops()) [[unlikely]] {
      if (!lines.CutsHere()) return false;
      emsi.phase = Phase::kSearching;
      emsi.block = EmsiBlock();
      // NextLine alone never closes a block: its System: line comes first.
      if (!see(lines.Next())) return false;
      assert(emsi.phase == Phase::kSearching);
      return see(fresh);
    }
  }
  RunCollapse::Step(
      prev, lines.Cur(), lines.Next(), [&](const Held& line) { lines.Kept(line); },
      [&](const Held& line) { lines.Dropped(line); });
  lines.Shift(fresh);
  return true;
}

}  // namespace kestravo::pass_internal
