#include "app/minimization_pass.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>

#include "app/keywords.h"
#include "app/settings.h"
#include "runtime/interrupts.h"

namespace kestravo {

namespace {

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

// The EMSI cut: a block, from its opening line through the first Handshake:
// line after a System: line, is cut to its first System: line, when that
// Handshake: follows within kBlockBound lines with no other opening line
// before it. A session whose detail breaks off (a crash, a cut log) must not
// take the log after it along. The lines after the opening line are seen one
// by one, by the steps over the buffer as they take them and by the general
// step from the lines it read; both cut by what this saw.
class EmsiBlock {
 public:
  // Sees the next line; true once the block is decided.
  bool See(const Held& line) {
    if (decided_) return true;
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
  // A block that the end of the lines left undecided is open: not cut.
  bool Closes() const { return closes_; }
  // Of a block that closes: the line the cut keeps, and its last line.
  const Held& Kept() const { return kept_; }
  const Held& Last() const { return last_; }

 private:
  bool Decide(bool closes) {
    closes_ = closes;
    decided_ = true;
    return true;
  }
  uint32_t seen_ = 0;
  bool decided_ = false, closes_ = false;
  Held kept_, last_;
};

// The run collapse, one step: CurLine `cur`, between PrevLine `prev` and
// NextLine `next`, is an inner line of a run of a keyword whose runs
// collapse and is dropped, PrevLine staying; or it is kept and becomes
// PrevLine. Inline in every loop it steps: it is taken for nearly every
// line.
template <class KeepFn, class DropFn>
[[gnu::always_inline]] inline void CollapseRunStep(Held& prev, const Held& cur, const Held& next,
                                                   KeepFn&& keep, DropFn&& drop) {
  if (Held::InnerOfRun(prev, cur, next)) [[unlikely]] {
    drop(cur);
  } else {
    keep(cur);
    prev = cur;
  }
}

// Bit k set when runs of Keyword k lose their inner lines: runs of Polling
// lines always do, runs of Calling lines unless the rules keep them.
constexpr uint32_t kPollingRuns = 1u << static_cast<int>(Keyword::kPolling);
constexpr uint32_t kCallingRuns = 1u << static_cast<int>(Keyword::kCalling);
uint32_t RunsOf(const Rules& rules) {
  return kPollingRuns | (rules.collapseCalling ? kCallingRuns : 0u);
}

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
  // takes kBlockBound of them after NextLine.
  static constexpr uint32_t kLines = 512;
  static_assert(kLines > 2 * (kBlockBound + 2));
  // Lines read after an EMSI block the search found closing: the steps
  // after its cut look at two of them.
  static constexpr uint32_t kAfterBlock = 3;
  // Lines read at a time where a step needs one more: enough for most EMSI
  // blocks and the lines after them, so that the block search seldom reads.
  static constexpr uint32_t kReadAhead = 12;
  // The bytes of the lines held stay within what the source keeps across a
  // read, with room for the line it is reading.
  static constexpr uint64_t kHoldBudget = LineSource::kHoldMax - 2 * (LineSource::kMaxLine + 2);
  static_assert(kHoldBudget >= uint64_t{kBlockBound + kAfterBlock + kReadAhead + 2} *
                                   (LineSource::kMaxLine + 2),
                "the look-ahead of a block of long lines fits");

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

  // A line of the source as the window holds it, at the position `at`,
  // its keyword coded by `codes`.
  static Held Classify(uint64_t at, const SourceLine& line, const unsigned char* text,
                       const KeywordCodes& codes) {
    return Held(at, line.len, line.eol, codes.code[static_cast<int>(KeywordOf(text, line.len))]);
  }

  // Reads lines after those in lines_ until `want` lines from CurLine on
  // are there, as long as their bytes stay within the budget; the lines
  // from CurLine on move to the front first when there is no room after
  // them. The steps read only the lines they look at: the lines after them
  // are taken straight from the buffer.
  void ReadLines(uint32_t want, EmsiBlock* block = nullptr) {
    want = std::min(want, kLines);
    if (cur_ == count_) cur_ = count_ = 0;
    if (cur_ + want > kLines) {
      std::memmove(lines_, lines_ + cur_, (count_ - cur_) * sizeof(Held));
      count_ -= cur_;
      cur_ = 0;
    }
    uint32_t count = count_;
    uint32_t end = cur_ + want;
    const uint64_t budgetEnd =
        (count == cur_ ? source_.Position() : lines_[cur_].At()) + kHoldBudget;
    auto add = [&](const SourceLine& line, const unsigned char* text) {
      const Held held = Classify(line.at, line, text, codes_);
      lines_[count++] = held;
      if (block != nullptr && block->See(held)) [[unlikely]] {
        end = std::min(end, count + kAfterBlock);
        block = nullptr;
      }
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

// The pass: the date trim, then the steps of the EMSI cut and the run
// collapse over the lines of the window.
class Pass final : Window {
 public:
  Pass(LineSource& source, LineSink& sink, const Rules& rules)
      : Window(source, sink, Held::CodesOf(RunsOf(rules), rules.cutEmsi)), rules_(rules) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  PassResult Run() {
    PassResult result;
    if (!rules_.trimHead || TrimHead(result)) Minimize();
    out_.PutOut();
    return result;
  }

 private:
  // The date trim.

  // Drops the head's lines up to the first one to keep, which is kept;
  // false when none is.
  bool TrimHead(PassResult& result) {
    bool any = false, dated = false;
    for (; cur_ < count_ || Fill(); ++cur_) {
      const Held& line = lines_[cur_];
      any = true;
      if (KeepHeadLine(Text(line), line.Len(), rules_.head, dated)) {
        out_.Keep(line);
        ++cur_;
        return true;
      }
      out_.Drop(line, DropReason::kDate);
    }
    result.undated = any && !dated;
    return false;
  }

  // The EMSI cut.

  // Sees the EMSI block that CurLine opens (EmsiBlock): the lines read
  // first, then lines read and seen one by one until it is decided, and
  // kAfterBlock lines more.
  void SeeBlock(EmsiBlock& block) {
    for (uint32_t n = cur_ + 1; n < count_; ++n) {
      if (block.See(lines_[n])) return;
    }
    if (!drained_) ReadLines(kBlockBound + kAfterBlock + 1, &block);
  }

  // Cuts the EMSI block that CurLine opens and `block` saw closing: the
  // line it keeps is kept but does not become PrevLine. CurLine is then the
  // line after the block.
  void EmsiCut(const EmsiBlock& block) {
    const Held kept = block.Kept(), last = block.Last();
    for (; !(lines_[cur_] == kept); ++cur_) out_.Drop(lines_[cur_], DropReason::kEmsi);
    out_.Keep(kept);
    do {
      ++cur_;
      out_.Drop(lines_[cur_], DropReason::kEmsi);
    } while (!(lines_[cur_] == last));
    ++cur_;
  }

  // The run collapse.

  // CurLine `cur` decided between PrevLine and NextLine `next`; after the
  // last line there is none to decide.
  void Decide(const Held& cur, const Held& next) {
    if (cur.Vacant()) return;
    CollapseRunStep(
        prev_, cur, next,
        [this](const Held& line) {
          out_.Keep(line);
          prevAside_ = false;  // the new PrevLine is in the buffer
        },
        [this](const Held& line) { out_.Drop(line, DropReason::kRun); });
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

  // The steps.

  // The first line is kept as it stands: neither rule looks at it. Then a
  // step for each line, CurLine decided between PrevLine and NextLine,
  // until no line follows NextLine.
  void Minimize() {
    if (!Has(0)) return;
    SetPrev(lines_[cur_++]);
    out_.Keep(prev_);
    for (;;) {
      Step();
      if (cur_ + 2 <= count_) StepsInBuffer();
      if (!Has(2)) break;
    }
    const Held cur = LineAt(0), next = LineAt(1);
    if (InnerOfRunAtEnd(cur, next)) {
      out_.Drop(cur, DropReason::kRun);
    } else {
      out_.Keep(cur);
    }
    out_.Keep(next);
  }

  // One step: an EMSI block that CurLine opens cut, then CurLine dropped as
  // an inner line of a run or kept as the new PrevLine, then CurLine :=
  // NextLine. Lines may be vacant here.
  void Step() {
    if (Has(0) && lines_[cur_].Stops()) {
      EmsiBlock block;
      SeeBlock(block);
      if (block.Closes()) EmsiCut(block);
    }
    Decide(LineAt(0), LineAt(1));
    if (Has(0)) ++cur_;
  }

  // The steps for as long as the line after NextLine is at hand, in lines_
  // or in the source's buffer; nearly every step of a log is one of these.
  // Step takes the blocks these leave to it: those it read the lines of
  // into lines_, and those StepsOverBuffer gives back. CurLine and NextLine
  // are in lines_ before and after.
  void StepsInBuffer() {
    assert(cur_ + 2 <= count_);
    // Lines read ahead, after an EMSI block.
    for (; cur_ + 2 < count_; ++cur_) {
      if (lines_[cur_].Stops()) return;
      Decide(lines_[cur_], lines_[cur_ + 1]);
    }
    if (lines_[cur_].Stops()) return;
    const bool calling = rules_.collapseCalling;
    if (rules_.cutEmsi) {
      calling ? StepsOverBufferFor<true, kPollingRuns | kCallingRuns>()
              : StepsOverBufferFor<true, kPollingRuns>();
    } else {
      calling ? StepsOverBufferFor<false, kPollingRuns | kCallingRuns>()
              : StepsOverBufferFor<false, kPollingRuns>();
    }
  }

  // The lines the steps over the buffer take never have a rest (a line
  // that long is read by Next): when no rest waits to be put out as they
  // begin, none comes, and the steps do not look for one.
  template <bool kCutEmsi, uint32_t kRuns>
  void StepsOverBufferFor() {
    if (source_.NextRestAt() == UINT64_MAX) [[likely]] {
      StepsOverBuffer<kCutEmsi, kRuns, false>();
      assert(source_.NextRestAt() == UINT64_MAX);
    } else {
      StepsOverBuffer<kCutEmsi, kRuns, true>();
    }
  }

  // The steps over the lines of the buffer: each line is classified as it
  // is taken and becomes NextLine, without going through lines_. The rules
  // are constants here and the window, with the end of the stretch of kept
  // lines, stays in registers: its lines in the form of offsets in the
  // buffer, made positions again where they leave the loop.
  //
  // An EMSI block that CurLine opens is seen by an EmsiBlock as Step sees
  // it, and cut to the line that block keeps once it closes and the three
  // lines after it are in the buffer too. A block that does not close, or
  // not within the buffer, is given again (Unread) for Step to see; so is
  // every block when the sink takes the dropped lines.
  template <bool kCutEmsi, uint32_t kRuns, bool kRests>
  void StepsOverBuffer() {
    assert(rules_.cutEmsi == kCutEmsi && RunsOf(rules_) == kRuns);
    static constexpr KeywordCodes kCodes = Held::CodesOf(kRuns, kCutEmsi);
    const uint64_t origin = source_.Origin();
    const uint64_t back = uint64_t{0} - origin;
    const Held prevBefore = prev_;
    Held prev = prev_.Moved(back), cur = lines_[cur_].Moved(back),
         next = lines_[cur_ + 1].Moved(back);
    uint64_t keptEnd = out_.KeptEnd() - origin;
    auto keep = [&](const Held& line) {
      if (line.At() != keptEnd) [[unlikely]] {
        out_.SetKeptEnd(keptEnd + origin);
        out_.Keep<kRests>(line.Moved(origin));  // a stretch of its own
      }
      keptEnd = line.End();
    };
    // Where the block CurLine opened stands: searched, then closed and the
    // three lines after its Handshake: awaited, the first of which is then
    // decided as it stands, as after EmsiCut: it opens no block.
    enum class Block : uint8_t { kNone, kSearching, kAwaitFirst, kAwaitSecond, kAwaitThird };
    Block block = Block::kNone;
    EmsiBlock emsi;
    Held opener, afterOpener;
    auto see = [&](const Held& line) {
      if (!emsi.See(line)) return true;
      if (!emsi.Closes()) return false;
      block = Block::kAwaitFirst;
      return true;
    };
    // Inline in the loop of TakeBuffered, however many forms of these steps
    // there are: the compiler would otherwise call it for every line.
    auto step = [&](const SourceLine& line, const unsigned char* text)
        __attribute__((always_inline)) {
      const Held fresh = Classify(line.at - origin, line, text, kCodes);
      if (kCutEmsi && block != Block::kNone) {
        switch (block) {
          case Block::kSearching: return see(fresh);
          case Block::kAwaitFirst:
            cur = fresh;
            block = Block::kAwaitSecond;
            return true;
          case Block::kAwaitSecond:
            next = fresh;
            block = Block::kAwaitThird;
            return true;
          default:
            keep(emsi.Kept());  // not PrevLine
            block = Block::kNone;
            break;  // CurLine, the first line after the block, is decided
        }
      }
      CollapseRunStep(prev, cur, next, keep, [&](const Held& line) {
        // The next line kept begins a stretch of its own.
        if (out_.TakesDropped()) {
          out_.SetKeptEnd(keptEnd + origin);
          out_.Drop<kRests>(line.Moved(origin), DropReason::kRun);
        }
      });
      cur = next;
      next = fresh;
      if (!kCutEmsi || !cur.Stops()) [[likely]]
        return true;
      if (out_.TakesDropped()) return false;
      block = Block::kSearching;
      emsi = EmsiBlock();
      opener = cur;
      afterOpener = next;
      return see(next);
    };
    source_.TakeBuffered(step);
    if (kCutEmsi && block != Block::kNone) [[unlikely]] {
      source_.Unread(afterOpener.End() + origin);
      cur = opener;
      next = afterOpener;
    }
    lines_[0] = cur.Moved(origin);
    lines_[1] = next.Moved(origin);
    cur_ = 0;
    count_ = 2;
    out_.SetKeptEnd(keptEnd + origin);
    if (const Held now = prev.Moved(origin); now != prevBefore) SetPrev(now);
  }

  const Rules& rules_;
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
