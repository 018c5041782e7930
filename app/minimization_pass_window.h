// The plumbing of the pass, apart from its rules: where the decided lines
// go (Output: the kept lines as stretches of the source's buffer, the
// dropped ones to a sink that takes them) and the window of lines the
// steps look at (Window: read from the source, classified, and held across
// a read). The rules and their steps are in minimization_pass_rules.h.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "app/minimization_pass.h"
#include "app/minimization_pass_rules.h"
#include "runtime/interrupts.h"
#include "runtime/line_source.h"

namespace kestravo::pass_internal {

// Where the decided lines go: the kept lines as stretches of the source's
// buffer, each put out to the sink when a line not after it is kept or
// dropped or the source reads, and the dropped lines between them when the
// sink takes them.
class Output {
 public:
  Output(LineSource& source, LineSink& sink)
      : source_(source),
        sink_(sink),
        takesDropped_(sink.TakesDropped()),
        readsRests_(sink.ReadsRests()) {}

  bool TakesDropped() const { return takesDropped_; }
  bool Failed() const { return sink_.Failure().status != 0; }
  void Stop() { sink_.Stop(); }
  // The end of the stretch being put out: the steps over the buffer carry it
  // themselves and give it back before they keep or drop a line here.
  uint64_t KeptEnd() const { return keptEnd_; }
  void SetKeptEnd(uint64_t end) { keptEnd_ = end; }

  // A kept line joins the stretch being put out when it follows it in the
  // buffer, as all but the first after a dropped line or a read do.
  // kRests false: the source holds no rest not yet put out (see
  // StepsOverBuffer), and none is looked for.
  template <bool kRests = true>
  void Keep(const Held& line) {
    if (line.Vacant()) return;
    if (line.At() != keptEnd_) [[unlikely]] {
      PutOut<kRests>();
      keptFrom_ = line.At();
    }
    keptEnd_ = line.End();
  }

  template <bool kRests = true>
  void PutOut() {
    if (keptEnd_ > keptFrom_) {
      if (!kRests || keptEnd_ < source_.NextRestAt()) [[likely]] {
        sink_.Keep(source_.At(keptFrom_), keptEnd_ - keptFrom_);
      } else {
        PutOutWhole();
      }
    }
    keptFrom_ = keptEnd_;
  }

  // What was kept before goes out first: the sink sees the lines in the
  // order of the log.
  template <bool kRests = true>
  void Drop(const Held& line, DropReason why) {
    if (line.Vacant() || !takesDropped_) return;
    if (!kRests || line.End() < source_.NextRestAt()) [[likely]] {
      // Nor is there a rest among the kept lines before it.
      if (keptEnd_ > keptFrom_) sink_.Keep(source_.At(keptFrom_), keptEnd_ - keptFrom_);
      keptFrom_ = keptEnd_;
      sink_.Drop(source_.At(line.At()), line.Span(), why);
    } else {
      PutOut();
      DropWhole(line, why);
    }
  }

 private:
  // The kept stretch with the rests of its long lines: out of the way of
  // the steps, which put out a stretch between nearly any two drops.
  [[gnu::cold]] void PutOutWhole() {
    source_.PutWhole(
        keptFrom_, keptEnd_,
        [this](const unsigned char* bytes, size_t size) { sink_.Keep(bytes, size); }, readsRests_);
  }

  [[gnu::cold]] void DropWhole(const Held& line, DropReason why) {
    bool first = true;
    source_.PutWhole(
        line.At(), line.End(),
        [&](const unsigned char* bytes, size_t size) {
          if (first) {
            sink_.Drop(bytes, static_cast<uint32_t>(size), why);
            first = false;
          } else {
            sink_.DropMore(bytes, size);
          }
        },
        readsRests_);
  }

  LineSource& source_;
  LineSink& sink_;
  const bool takesDropped_;
  const bool readsRests_;
  // The kept lines not yet put out: one stretch of the buffer.
  uint64_t keptFrom_ = 0, keptEnd_ = 0;
};

// What the steps look at: PrevLine, and the lines read from the source and
// classified, from CurLine on; what of them stays across a read.
class Window : public ReadListener {
 protected:
  Window(LineSource& source, LineSink& sink, const KeywordCodes& codes)
      : source_(source), out_(source, sink), codes_(codes) {}

  // Lines read from the source and classified: lines_[cur_] is CurLine (or,
  // before the steps, the line being looked at), the rest are NextLine and
  // the lines after it. At most this many; the look-ahead of an EMSI block
  // takes kBlockBound of them after CurLine.
  static constexpr uint32_t kLines = 512;
  static_assert(kLines > 2 * (kBlockBound + 2));
  // Lines read at a time where a step needs one more: enough for most EMSI
  // blocks and the lines after them, so that the block search seldom reads.
  static constexpr uint32_t kReadAhead = 12;
  // The bytes of the lines held stay within what the source keeps across a
  // read, with room for the line it is reading.
  static constexpr uint64_t kHoldBudget = LineSource::kHoldMax - 2 * (LineSource::kMaxLine + 2);
  static_assert(kHoldBudget >=
                    uint64_t{1 + kBlockBound + kReadAhead + 2} * (LineSource::kMaxLine + 2),
                "the look-ahead of a block of long lines fits, with the lines read with it");

  // Before the source reads: the kept lines go out while they are in the
  // buffer, PrevLine's text is put aside, and the bytes are held from the
  // oldest line of lines_ on.
  void BeforeRead(LineSource& source) override {
    // An interrupt, or a sink that cannot write, ends the pass here, and
    // nothing more is written; the run tells which.
    if (InterruptPending() || out_.Failed()) [[unlikely]] {
      out_.Stop();
      source.Stop();
    }
    out_.PutOut();
    if (!prev_.Vacant() && !prevAside_) {
      std::memcpy(prevText_, source.At(prev_.At()), prev_.Len());
      prevAside_ = true;
    }
    source.Hold(cur_ < count_ ? lines_[cur_].At() : source.Position());
  }

  const unsigned char* Text(const Held& line) const { return source_.At(line.At()); }

  // Reads lines after those in lines_ until `want` lines from CurLine on
  // are there, as long as their bytes stay within the budget; the lines
  // from CurLine on move to the front first when there is no room after
  // them. The steps read only the lines they look at: the lines after them
  // are taken straight from the buffer.
  void ReadLines(uint32_t want) {
    want = std::min(want, kLines);
    if (cur_ == count_) cur_ = count_ = 0;
    if (cur_ + want > kLines) {
      std::memmove(lines_, lines_ + cur_, (count_ - cur_) * sizeof(Held));
      count_ -= cur_;
      cur_ = 0;
    }
    uint32_t count = count_;
    const uint32_t end = cur_ + want;
    const uint64_t budgetEnd =
        (count == cur_ ? source_.Position() : lines_[cur_].At()) + kHoldBudget;
    auto add = [&](const SourceLine& line, const unsigned char* text) {
      lines_[count++] = Held::Classify(line.at, line, text, codes_);
      return count < end;
    };
    for (;;) {
      if (count >= end || source_.Position() >= budgetEnd) break;
      source_.TakeBuffered(add, budgetEnd);
      if (count >= end || source_.Position() >= budgetEnd) break;
      // A line the buffer does not show at once: the source may search
      // and read for it.
      count_ = count;  // what the source's reader holds, should it read
      SourceLine line;
      if (!source_.Next(line, true, this)) {
        drained_ = true;
        break;
      }
      add(line, source_.At(line.at));
    }
    count_ = count;
  }

  // Whether the line `n` lines after CurLine is there (n >= 0).
  bool Has(uint32_t n) {
    if (cur_ + n < count_) [[likely]]
      return true;
    if (drained_) return false;
    ReadLines(n + kReadAhead);
    // The lines are in the order of the log, each after the one before.
    assert(count_ == 0 || std::is_sorted(lines_, lines_ + count_, [](const Held& a, const Held& b) {
             return a.At() < b.At();
           }));
    // Only the end of the lines leaves fewer than asked for: the budget
    // holds far more than the look-ahead.
    assert(drained_ || cur_ + n < count_);
    return cur_ + n < count_;
  }

  // Reads as many lines as there is room for; false when none came.
  bool Fill() {
    if (!drained_) ReadLines(kLines);
    return cur_ < count_;
  }

  // That line, vacant after the last line.
  Held LineAt(uint32_t n) { return Has(n) ? lines_[cur_ + n] : Held(); }

  void SetPrev(const Held& line) {
    prev_ = line;
    prevAside_ = false;
  }

  LineSource& source_;
  Output out_;
  const KeywordCodes codes_;
  Held lines_[kLines];
  uint32_t cur_ = 0, count_ = 0;
  bool drained_ = false;  // the source has no more lines
  Held prev_;
  // PrevLine's text once the bytes it lay in may be gone.
  unsigned char prevText_[LineSource::kMaxLine];
  bool prevAside_ = false;
};

}  // namespace kestravo::pass_internal
