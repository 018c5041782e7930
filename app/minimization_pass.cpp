#include "app/minimization_pass.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>

#include "app/keywords.h"
#include "app/settings.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

// An EMSI block is cut only when its Handshake: line lies within this many
// lines after its opening line; so many lines are read ahead to know.
constexpr uint32_t kBlockBound = 64;

// A line of the window: where it lies in the source and the keyword it
// holds. Vacant once the source has no more lines: it is never put out and
// holds no keyword. Two words, each written and read whole: a line moves
// through the window on every step, and a copy of fields stored one by one
// would wait for each store.
class Held {
 public:
  Held() = default;
  Held(uint64_t at, uint32_t len, uint32_t eol, Keyword keyword)
      : at_(at), info_(len | eol << 16 | static_cast<uint64_t>(keyword) << 24) {}

  uint64_t At() const { return at_; }
  uint32_t Len() const { return static_cast<uint32_t>(info_ & 0xffff); }
  uint32_t Span() const { return Len() + static_cast<uint32_t>(info_ >> 16 & 0xff); }
  uint64_t End() const { return at_ + Span(); }
  Keyword Kind() const { return static_cast<Keyword>(info_ >> 24 & 0xff); }
  bool Vacant() const { return (info_ & kVacant) != 0; }

 private:
  static constexpr uint64_t kVacant = uint64_t{1} << 32;
  uint64_t at_ = 0;
  uint64_t info_ = kVacant;
};
static_assert(LineSource::kMaxLine <= 0xffff);

class Pass final : public ReadListener {
 public:
  Pass(LineSource& source, LineSink& sink, const Rules& rules)
      : source_(source),
        sink_(sink),
        rules_(rules),
        runs_(1u << static_cast<int>(Keyword::kPolling) |
              (rules.collapseCalling ? 1u << static_cast<int>(Keyword::kCalling) : 0u)),
        takesDropped_(sink.TakesDropped()) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  PassResult Run() {
    PassResult result;
    if (!rules_.trimHead || TrimHead(result)) Minimize();
    PutOut();
    return result;
  }

 private:
  // Lines read from the source and classified: lines_[cur_] is CurLine (or,
  // before the steps, the line being looked at), the rest are NextLine and
  // the lines after it. At most this many; the look-ahead of an EMSI block
  // takes kBlockBound of them after NextLine.
  static constexpr uint32_t kLines = 512;
  static_assert(kLines > 2 * (kBlockBound + 2));
  // The bytes of the lines held stay within what the source keeps across a
  // read, with room for the line it is reading.
  static constexpr uint64_t kHoldBudget = LineSource::kHoldMax - 2 * (LineSource::kMaxLine + 2);
  static_assert(kHoldBudget >= uint64_t{kBlockBound + 3} * (LineSource::kMaxLine + 2),
                "the look-ahead of a block of long lines fits");

  // Before the source reads: the kept lines go out while they are in the
  // buffer, PrevLine's text is put aside, and the bytes are held from the
  // oldest line of lines_ on.
  void BeforeRead(LineSource& source) override {
    PollInterrupt();
    PutOut();
    if (!prev_.Vacant() && !prevAside_) {
      std::memcpy(prevText_, source.At(prev_.At()), prev_.Len());
      prevAside_ = true;
    }
    source.Hold(cur_ < count_ ? lines_[cur_].At() : source.Position());
  }

  const unsigned char* Text(const Held& line) const { return source_.At(line.At()); }

  // Moves the lines from CurLine on to the front and reads lines after them
  // as long as there is room and their bytes stay within the budget.
  void ReadLines() {
    std::memmove(lines_, lines_ + cur_, (count_ - cur_) * sizeof(Held));
    uint32_t count = count_ - cur_;
    cur_ = 0;
    const uint64_t budgetEnd = (count == 0 ? source_.Position() : lines_[0].At()) + kHoldBudget;
    auto add = [&](const SourceLine& line, const unsigned char* text) {
      lines_[count++] = Held(line.at, line.len, line.eol, KeywordOf(text, line.len));
      return count < kLines;
    };
    for (;;) {
      if (count >= kLines || source_.Position() >= budgetEnd) break;
      source_.TakeBuffered(add, budgetEnd);
      if (count >= kLines || source_.Position() >= budgetEnd) break;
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
    ReadLines();
    // The lines are in the order of the log, each after the one before.
    assert(count_ == 0 || std::is_sorted(lines_, lines_ + count_, [](const Held& a, const Held& b) {
             return a.At() < b.At();
           }));
    // Only the end of the lines leaves fewer than asked for: the budget
    // holds far more than the look-ahead.
    assert(drained_ || cur_ + n < count_);
    return cur_ + n < count_;
  }

  // That line, vacant after the last line.
  Held LineAt(uint32_t n) { return Has(n) ? lines_[cur_ + n] : Held(); }

  // A kept line joins the stretch being put out when it follows it in the
  // buffer, as all but the first after a dropped line or a read do.
  void Keep(const Held& line) {
    if (line.Vacant()) return;
    if (line.At() != keptEnd_) [[unlikely]] {
      PutOut();
      keptFrom_ = line.At();
    }
    keptEnd_ = line.End();
  }

  void PutOut() {
    if (keptEnd_ > keptFrom_) sink_.Keep(source_.At(keptFrom_), keptEnd_ - keptFrom_);
    keptFrom_ = keptEnd_;
  }

  // What was kept before goes out first: the sink sees the lines in the
  // order of the log.
  void Drop(const Held& line, DropReason why) {
    if (line.Vacant() || !takesDropped_) return;
    PutOut();
    sink_.Drop(Text(line), line.Span(), why);
  }

  void SetPrev(const Held& line) {
    prev_ = line;
    prevAside_ = false;
  }

  // Drops the head's lines up to the first one to keep, which is kept;
  // false when none is.
  bool TrimHead(PassResult& result) {
    bool any = false, dated = false;
    for (; Has(0); ++cur_) {
      const Held& line = lines_[cur_];
      any = true;
      if (KeepHeadLine(Text(line), line.Len(), rules_.head, dated)) {
        Keep(line);
        ++cur_;
        return true;
      }
      Drop(line, DropReason::kDate);
    }
    result.undated = any && !dated;
    return false;
  }

  // Whether CurLine `cur`, with PrevLine and NextLine around it, is an inner line
  // of a run: the three carry the same keyword, one whose runs collapse.
  // Without a branch: runs come and go in a mailer's log.
  bool InnerOfRun(const Held& prev, const Held& cur, const Held& next) const {
    const Keyword k = cur.Kind();
    return ((runs_ >> static_cast<int>(k) & 1u) & static_cast<uint32_t>(prev.Kind() == k) &
            static_cast<uint32_t>(next.Kind() == k)) != 0;
  }

  // The looser test at the end: the keyword anywhere in the line.
  bool Contains(const Held& line, bool aside, std::string_view keyword) const {
    if (line.Vacant()) return false;
    const auto* text = reinterpret_cast<const char*>(aside ? prevText_ : Text(line));
    return std::string_view(text, line.Len()).find(keyword) != std::string_view::npos;
  }

  bool InnerOfRunAtEnd(const Held& cur, const Held& next) const {
    auto all = [&](std::string_view keyword) {
      return Contains(prev_, prevAside_, keyword) && Contains(cur, false, keyword) &&
             Contains(next, false, keyword);
    };
    return (rules_.collapseCalling && all(KeywordText(Keyword::kCalling))) ||
           all(KeywordText(Keyword::kPolling));
  }

  // Whether the EMSI block that CurLine opens closes in time: a System: line
  // and after it a Handshake: line follow within kBlockBound lines, with no
  // other opening line before that Handshake:. A session whose detail breaks
  // off (a crash, a cut log) must not take the log after it along.
  bool BlockCloses() {
    bool system = false;
    for (uint32_t n = 1; n <= kBlockBound; ++n) {
      if (!Has(n)) return false;
      const Keyword keyword = lines_[cur_ + n].Kind();
      if (keyword == Keyword::kRemoteDate) return false;
      if (system && keyword == Keyword::kHandshake) return true;
      system = system || keyword == Keyword::kSystem;
    }
    return false;
  }

  // Cuts the EMSI block that CurLine opens down to its System: line, which
  // is kept but does not become PrevLine; BlockCloses has seen both lines
  // the searches stop at. CurLine is then the line after the Handshake:.
  void EmsiCut() {
    for (; lines_[cur_].Kind() != Keyword::kSystem; ++cur_) Drop(lines_[cur_], DropReason::kEmsi);
    Keep(lines_[cur_]);
    do {
      ++cur_;
      Drop(lines_[cur_], DropReason::kEmsi);
    } while (lines_[cur_].Kind() != Keyword::kHandshake);
    ++cur_;
  }

  // The first line is kept as it stands: neither rule looks at it. Then a
  // step for each line, CurLine decided between PrevLine and NextLine,
  // until no line follows NextLine.
  void Minimize() {
    if (!Has(0)) return;
    SetPrev(lines_[cur_++]);
    Keep(prev_);
    for (;;) {
      Step();
      if (!Has(2)) break;
      StepsInLines();
      if (!Has(2)) break;
    }
    const Held cur = LineAt(0), next = LineAt(1);
    if (InnerOfRunAtEnd(cur, next)) {
      Drop(cur, DropReason::kRun);
    } else {
      Keep(cur);
    }
    Keep(next);
  }

  // One step: an EMSI block that CurLine opens cut, then CurLine dropped as
  // an inner line of a run or kept as the new PrevLine, then CurLine :=
  // NextLine. Lines may be vacant here.
  void Step() {
    if (rules_.cutEmsi && Has(0) && lines_[cur_].Kind() == Keyword::kRemoteDate && BlockCloses()) {
      EmsiCut();
    }
    const Held cur = LineAt(0), next = LineAt(1);
    if (InnerOfRun(prev_, cur, next)) [[unlikely]] {
      Drop(cur, DropReason::kRun);  // PrevLine stays
    } else {
      Keep(cur);
      if (!cur.Vacant()) SetPrev(cur);
    }
    if (Has(0)) ++cur_;
  }

  // The same steps for as long as CurLine and the two lines after it are in
  // lines_ and CurLine opens no block to cut; nearly every step of a log is
  // one of these. The window and the stretch of kept lines stay in locals
  // here, so that the compiler keeps them in registers: stores into lines_
  // or the members might change any of them, as far as it knows.
  void StepsInLines() {
    uint32_t cur = cur_;
    const uint32_t end = count_ - 2;
    const bool cutEmsi = rules_.cutEmsi;
    Held prev = prev_;
    uint64_t keptEnd = keptEnd_;
    bool moved = false;  // PrevLine is another line now
    for (; cur < end; ++cur) {
      const Held line = lines_[cur];
      if (cutEmsi && line.Kind() == Keyword::kRemoteDate) [[unlikely]]
        break;
      if (InnerOfRun(prev, line, lines_[cur + 1])) [[unlikely]] {
        keptEnd_ = keptEnd;
        Drop(line, DropReason::kRun);
        continue;
      }
      if (line.At() != keptEnd) [[unlikely]] {
        keptEnd_ = keptEnd;
        Keep(line);  // a stretch of its own
      }
      keptEnd = line.End();
      prev = line;
      moved = true;
    }
    keptEnd_ = keptEnd;
    cur_ = cur;
    if (moved) SetPrev(prev);
  }
  LineSource& source_;
  LineSink& sink_;
  const Rules& rules_;
  const uint32_t runs_;  // bit k: runs of Keyword k lose their inner lines
  const bool takesDropped_;
  Held lines_[kLines];
  uint32_t cur_ = 0, count_ = 0;
  bool drained_ = false;  // the source has no more lines
  Held prev_;
  // PrevLine's text once the bytes it lay in may be gone.
  unsigned char prevText_[LineSource::kMaxLine];
  bool prevAside_ = false;
  // The kept lines not yet put out: one stretch of the buffer.
  uint64_t keptFrom_ = 0, keptEnd_ = 0;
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
