#include "app/minimization_pass.h"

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

// Lines read ahead of the window, oldest first.
class LookAhead {
 public:
  static constexpr uint32_t kSize = 2 * kBlockBound;
  static_assert((kSize & (kSize - 1)) == 0 && kSize > kBlockBound);

  uint32_t Count() const { return count_; }
  const Held& Front() const { return ring_[head_]; }
  const Held& At(uint32_t n) const { return ring_[(head_ + n) & (kSize - 1)]; }
  void Push(const Held& line) {
    assert(count_ < kSize);
    ring_[(head_ + count_++) & (kSize - 1)] = line;
  }
  Held Pop() {
    const Held line = ring_[head_];
    head_ = (head_ + 1) & (kSize - 1);
    --count_;
    return line;
  }

 private:
  Held ring_[kSize];
  uint32_t head_ = 0, count_ = 0;
};

class Pass final : public ReadListener {
 public:
  Pass(LineSource& source, LineSink& sink, const Rules& rules)
      : source_(source),
        sink_(sink),
        rules_(rules),
        runs_(1u << static_cast<int>(Keyword::kPolling) |
              (rules.collapseCalling ? 1u << static_cast<int>(Keyword::kCalling) : 0u)) {
    source_.SetListener(this);
  }
  ~Pass() { source_.SetListener(nullptr); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  PassResult Run() {
    PassResult result;
    if (!rules_.trimHead || TrimHead(result)) Minimize();
    PutOut();
    return result;
  }

 private:
  // Before the source reads: the kept lines go out while they are in the
  // buffer, PrevLine's text is put aside, and the window is held from
  // CurLine on (every later line of it lies after).
  void BeforeRead(LineSource& source) override {
    PollInterrupt();
    PutOut();
    if (!prev_->Vacant() && !prevAside_) {
      std::memcpy(prevText_, source.At(prev_->At()), prev_->Len());
      prevAside_ = true;
    }
    source.Hold(cur_->Vacant() ? next_->Vacant() ? source.Position() : next_->At() : cur_->At());
  }

  const unsigned char* Text(const Held& line) const { return source_.At(line.At()); }

  // The next line of the source, classified.
  Held FromSource() {
    SourceLine line;
    if (!source_.Next(line)) return Held();
    return Held(line.at, line.len, line.eol, KeywordOf(source_.At(line.at), line.len));
  }

  // The next line after AfterLine: the oldest read ahead, or else one from
  // the source.
  Held Read() {
    if (ahead_.Count() != 0) [[unlikely]]
      return ahead_.Pop();
    return FromSource();
  }

  // The line `n` lines after NextLine (n >= 1), read ahead as far as needed;
  // null at the end of the lines.
  const Held* Ahead(uint32_t n) {
    if (n == 1) return after_->Vacant() ? nullptr : after_;
    while (ahead_.Count() < n - 1) {
      const Held line = FromSource();
      if (line.Vacant()) return nullptr;
      ahead_.Push(line);
    }
    return &ahead_.At(n - 2);
  }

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
    if (line.Vacant()) return;
    PutOut();
    sink_.Drop(Text(line), line.Span(), why);
  }

  // Drops the head's lines up to the first one to keep, which is kept;
  // false when none is.
  bool TrimHead(PassResult& result) {
    bool any = false, dated = false;
    for (;;) {
      const Held line = Read();
      if (line.Vacant()) {
        result.undated = any && !dated;
        return false;
      }
      any = true;
      if (KeepHeadLine(Text(line), line.Len(), rules_.head, dated)) {
        Keep(line);
        return true;
      }
      Drop(line, DropReason::kDate);
    }
  }

  // Whether `line`, with PrevLine and NextLine around it, is an inner line
  // of a run: the three carry the same keyword, one whose runs collapse.
  bool InnerOfRun(const Held& line) const {
    const Keyword k = line.Kind();
    return ((runs_ >> static_cast<int>(k) & 1u) & static_cast<uint32_t>(prev_->Kind() == k) &
            static_cast<uint32_t>(next_->Kind() == k)) != 0;
  }

  // The looser test at the end: the keyword anywhere in the line.
  bool Contains(const Held& line, bool aside, std::string_view keyword) const {
    if (line.Vacant()) return false;
    const auto* text = reinterpret_cast<const char*>(aside ? prevText_ : Text(line));
    return std::string_view(text, line.Len()).find(keyword) != std::string_view::npos;
  }

  bool InnerOfRunAtEnd() const {
    auto all = [this](std::string_view keyword) {
      return Contains(*prev_, prevAside_, keyword) && Contains(*cur_, false, keyword) &&
             Contains(*next_, false, keyword);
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
    for (uint32_t n = 0; n < kBlockBound; ++n) {
      const Held* line = n == 0 ? next_ : Ahead(n);
      if (line == nullptr || line->Vacant()) return false;
      const Keyword keyword = line->Kind();
      if (keyword == Keyword::kRemoteDate) return false;
      if (system && keyword == Keyword::kHandshake) return true;
      system = system || keyword == Keyword::kSystem;
    }
    return false;
  }

  // CurLine := NextLine; read NextLine. The line after it is read too: the
  // steps end when there is none. `leaving` is the role whose line the
  // window lets go of: CurLine's when it was dropped, else PrevLine's, as
  // CurLine becomes PrevLine.
  void Shift(Held*& leaving) {
    Held* spare = leaving;
    if (&leaving == &prev_) {
      prev_ = cur_;
      prevAside_ = false;
    }
    cur_ = next_;
    next_ = after_;
    after_ = spare;
    *after_ = Read();
  }

  void Advance() { Shift(cur_); }

  // Cuts the EMSI block that CurLine opens down to its System: line, which
  // is kept but does not become PrevLine; BlockCloses has seen both lines
  // the searches stop at. CurLine is then the line after the Handshake:.
  void EmsiCut() {
    while (cur_->Kind() != Keyword::kSystem) {
      Drop(*cur_, DropReason::kEmsi);
      Advance();
    }
    Keep(*cur_);
    do {
      Advance();
      Drop(*cur_, DropReason::kEmsi);
    } while (cur_->Kind() != Keyword::kHandshake);
    Advance();
  }

  // The first line is kept as it stands: neither rule looks at it. Then a
  // step for each line, CurLine decided between PrevLine and NextLine.
  void Minimize() {
    *prev_ = Read();
    prevAside_ = false;
    if (prev_->Vacant()) return;
    Keep(*prev_);
    *cur_ = Read();
    *next_ = Read();
    *after_ = Read();
    for (;;) {
      if (rules_.cutEmsi && cur_->Kind() == Keyword::kRemoteDate && BlockCloses()) EmsiCut();
      if (InnerOfRun(*cur_)) [[unlikely]] {
        Drop(*cur_, DropReason::kRun);  // PrevLine stays
        Shift(cur_);
      } else {
        Keep(*cur_);
        Shift(prev_);
      }
      if (after_->Vacant()) break;
    }
    if (InnerOfRunAtEnd()) {
      Drop(*cur_, DropReason::kRun);
    } else {
      Keep(*cur_);
    }
    Keep(*next_);
  }

  LineSource& source_;
  LineSink& sink_;
  const Rules& rules_;
  const uint32_t runs_;  // bit k: runs of Keyword k lose their inner lines
  // The window's four lines change roles by their pointers, never by a
  // copy: a line is written once, where it is then read.
  Held slots_[4];
  Held* prev_ = &slots_[0];
  Held* cur_ = &slots_[1];
  Held* next_ = &slots_[2];
  Held* after_ = &slots_[3];  // the line after NextLine
  LookAhead ahead_;           // and those after it, read ahead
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
