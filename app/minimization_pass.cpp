// The pass: the rules' steps (minimization_pass_rules.h) taken over the
// lines of the window (minimization_pass_window.h) and, for nearly every
// line of a log, straight over the lines of the source's buffer.
#include "app/minimization_pass.h"

#include <cassert>
#include <string_view>

#include "app/minimization_pass_rules.h"
#include "app/minimization_pass_window.h"
#include "app/settings.h"

namespace kestravo {

namespace {

using pass_internal::EmsiBlock;
using pass_internal::EmsiCut;
using pass_internal::HeadTrim;
using pass_internal::Held;
using pass_internal::KeywordCodes;
using pass_internal::RunCollapse;
using pass_internal::TakeLine;
using pass_internal::Window;
using Phase = EmsiCut::Phase;

class Pass final : Window {
 public:
  Pass(LineSource& source, LineSink& sink, const Rules& rules)
      : Window(source, sink, Held::CodesOf(RunCollapse::RunsOf(rules), rules.cutEmsi)),
        rules_(rules) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  PassResult Run() {
    PassResult result;
    if (!rules_.trimHead || TrimHead(result)) Minimize();
    out_.PutOut();
    return result;
  }

 private:
  // Drops the head's lines up to the first one to keep, which is kept;
  // false when none is.
  bool TrimHead(PassResult& result) {
    HeadTrim trim(rules_.head);
    bool any = false;
    for (; cur_ < count_ || Fill(); ++cur_) {
      const Held& line = lines_[cur_];
      any = true;
      if (trim.EndsAt(Text(line), line.Len())) {
        out_.Keep(line);
        ++cur_;
        return true;
      }
      out_.Drop(line, DropReason::kDate);
    }
    result.undated = any && !trim.Dated();
    return false;
  }

  // The window of the steps over the lines of lines_: CurLine is
  // lines_[cur_] and NextLine the line after it, and the line the steps
  // take is already there; a cut drops the block's lines from lines_.
  class WindowLines {
   public:
    explicit WindowLines(Pass& pass) : pass_(pass) {}
    Held Cur() const { return pass_.lines_[pass_.cur_]; }
    Held Next() const { return pass_.lines_[pass_.cur_ + 1]; }
    void SetCur([[maybe_unused]] const Held& line) const { assert(line == Cur()); }
    void SetNext([[maybe_unused]] const Held& line) const { assert(line == Next()); }
    void Shift(const Held& /*line*/) const { ++pass_.cur_; }
    void Kept(const Held& line) const {
      pass_.out_.Keep(line);
      pass_.prevAside_ = false;  // the new PrevLine is in the buffer
    }
    void Dropped(const Held& line) const { pass_.out_.Drop(line, DropReason::kRun); }
    static bool CutsHere() { return true; }
    // CurLine is then the line after the block.
    void Cut(const EmsiBlock& block) const {
      const Held* lines = pass_.lines_;
      uint32_t& cur = pass_.cur_;
      for (; !(lines[cur] == block.Kept()); ++cur) pass_.out_.Drop(lines[cur], DropReason::kEmsi);
      pass_.out_.Keep(block.Kept());
      do {
        ++cur;
        pass_.out_.Drop(lines[cur], DropReason::kEmsi);
      } while (!(lines[cur] == block.Last()));
      ++cur;
    }

   private:
    Pass& pass_;
  };

  // The first line is kept as it stands: neither rule looks at it. Then the
  // steps over the lines, until the steps would take a line after the last.
  void Minimize() {
    if (!Has(0)) return;
    SetPrev(lines_[cur_++]);
    out_.Keep(prev_);
    // The second line is decided as the steps decide any CurLine, though
    // no fourth line follows; with so few lines no block could close.
    emsi_.phase = Has(2) ? Phase::kSteps : Phase::kAsItStands;
    while (Step()) {
      if (cur_ + 2 == count_ &&
          (emsi_.phase == Phase::kSteps || emsi_.phase == Phase::kAsItStands)) {
        StepsOverBufferFor();
      }
    }
    Finish();
  }

  // The steps take the next line of lines_, read if need be; false at the
  // end of the lines.
  bool Step() {
    const uint32_t ahead = emsi_.Ahead();
    if (!Has(ahead)) return emsi_.LinesEnded();
    WindowLines lines(*this);
    TakeLine<true>(lines_[cur_ + ahead], prev_, emsi_, lines);
    return true;
  }

  // No line follows NextLine. A CurLine decided as it stands is decided by
  // the steps' test still; then the looser test of the run collapse
  // decides CurLine, and NextLine is kept.
  void Finish() {
    if (emsi_.phase == Phase::kAsItStands && Has(0)) {
      WindowLines lines(*this);
      RunCollapse::Step(
          prev_, LineAt(0), LineAt(1), [&](const Held& line) { lines.Kept(line); },
          [&](const Held& line) { lines.Dropped(line); });
      ++cur_;
    }
    const Held cur = LineAt(0), next = LineAt(1);
    if (RunCollapse::InnerAtEnd(TextOf(prev_, prevAside_), TextOf(cur, false), TextOf(next, false),
                                rules_.collapseCalling)) {
      out_.Drop(cur, DropReason::kRun);
    } else {
      out_.Keep(cur);
    }
    out_.Keep(next);
  }

  std::string_view TextOf(const Held& line, bool aside) const {
    if (line.Vacant()) return {};
    return {reinterpret_cast<const char*>(aside ? prevText_ : Text(line)), line.Len()};
  }

  // The steps over the buffer with the rules as constants, one form for
  // each combination of them. The lines these steps take never have a rest
  // (a line that long is read by Next): when no rest waits to be put out as
  // they begin, none comes, and the steps do not look for one.
  void StepsOverBufferFor() {
    constexpr uint32_t kPolling = RunCollapse::kPollingRuns;
    constexpr uint32_t kBoth = RunCollapse::kPollingRuns | RunCollapse::kCallingRuns;
    const bool rests = source_.NextRestAt() != UINT64_MAX;
    const bool calling = rules_.collapseCalling;
    if (rules_.cutEmsi) {
      if (rests) {
        calling ? StepsOverBuffer<true, kBoth, true>() : StepsOverBuffer<true, kPolling, true>();
      } else {
        calling ? StepsOverBuffer<true, kBoth, false>() : StepsOverBuffer<true, kPolling, false>();
      }
    } else {
      if (rests) {
        calling ? StepsOverBuffer<false, kBoth, true>() : StepsOverBuffer<false, kPolling, true>();
      } else {
        calling ? StepsOverBuffer<false, kBoth, false>()
                : StepsOverBuffer<false, kPolling, false>();
      }
    }
    assert(rests || source_.NextRestAt() == UINT64_MAX);
  }

  // The steps over the lines of the buffer: each line is classified as it
  // is taken, without going through lines_. The rules are constants here
  // and the window, with the end of the stretch of kept lines, stays in
  // registers: its lines in the form of offsets in the buffer, made
  // positions again where they leave the loop. The lines a block is seen
  // by are not kept: a block that does not close within the buffer is
  // given again (Unread) for Step to see, and so is every block when the
  // sink takes the dropped lines. CurLine and NextLine are in lines_
  // before, and after as far as a cut left them.
  template <bool kCutEmsi, uint32_t kRuns, bool kRests>
  void StepsOverBuffer() {
    assert(rules_.cutEmsi == kCutEmsi && RunCollapse::RunsOf(rules_) == kRuns);
    assert(cur_ + 2 == count_);
    static constexpr KeywordCodes kCodes = Held::CodesOf(kRuns, kCutEmsi);
    const uint64_t origin = source_.Origin();
    const uint64_t back = uint64_t{0} - origin;
    const Held prevBefore = prev_;
    Held prev = prev_.Moved(back), cur = lines_[cur_].Moved(back),
         next = lines_[cur_ + 1].Moved(back);
    EmsiCut emsi = emsi_;
    uint64_t keptEnd = out_.KeptEnd() - origin;

    struct BufferLines {
      Pass& pass;
      Held& cur;
      Held& next;
      uint64_t& keptEnd;
      const uint64_t origin;
      Held Cur() const { return cur; }
      Held Next() const { return next; }
      void SetCur(const Held& line) const { cur = line; }
      void SetNext(const Held& line) const { next = line; }
      void Shift(const Held& line) const {
        cur = next;
        next = line;
      }
      // A kept line that does not follow the stretch begins one of its own.
      void Kept(const Held& line) const {
        if (line.At() != keptEnd) [[unlikely]] {
          pass.out_.SetKeptEnd(keptEnd + origin);
          pass.out_.Keep<kRests>(line.Moved(origin));
        }
        keptEnd = line.End();
      }
      // The next line kept begins a stretch of its own.
      void Dropped(const Held& line) const {
        if (pass.out_.TakesDropped()) {
          pass.out_.SetKeptEnd(keptEnd + origin);
          pass.out_.Drop<kRests>(line.Moved(origin), DropReason::kRun);
        }
      }
      bool CutsHere() const { return !pass.out_.TakesDropped(); }
      // The lines dropped are not the sink's.
      void Cut(const EmsiBlock& block) const { Kept(block.Kept()); }
    };
    BufferLines lines{*this, cur, next, keptEnd, origin};

    // Inline in the loop of TakeBuffered, however many forms of these steps
    // there are: the compiler would otherwise call it for every line.
    auto step = [&](const SourceLine& line, const unsigned char* text)
        __attribute__((always_inline)) {
      return TakeLine<kCutEmsi>(Held::Classify(line.at - origin, line, text, kCodes), prev, emsi,
                                lines);
    };
    source_.TakeBuffered(step);

    uint32_t count = 2;
    if (kCutEmsi) {
      // A block being seen is seen again by Step, where lines can be read.
      if (emsi.phase == Phase::kSearching) emsi.phase = Phase::kSteps;
      if (emsi.phase == Phase::kAfterCut) count = 0;
      if (emsi.phase == Phase::kAfterCutNext) count = 1;
      if (count == 2) source_.Unread(next.End() + origin);
    }
    lines_[0] = cur.Moved(origin);
    lines_[1] = next.Moved(origin);
    cur_ = 0;
    count_ = count;
    emsi_ = emsi;
    out_.SetKeptEnd(keptEnd + origin);
    if (const Held now = prev.Moved(origin); now != prevBefore) SetPrev(now);
  }

  const Rules& rules_;
  EmsiCut emsi_;
};

}  // namespace

Rules RulesOf(const SettingsRecord& settings) {
  Rules rules;
  rules.trimHead = settings.CutDay != 0;
  if (rules.trimHead) rules.head = HeadRuleOf(settings);
  rules.cutEmsi = settings.NoEmsi && !settings.NoMin;
  rules.collapseCalling = !settings.NoMin;
  return rules;
}

PassResult Minimize(LineSource& source, LineSink& sink, const Rules& rules) {
  Pass pass(source, sink, rules);
  return pass.Run();
}

}  // namespace kestravo
