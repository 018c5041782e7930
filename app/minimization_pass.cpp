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
// holds no keyword.
struct Held {
  uint64_t at = 0;
  uint32_t len = 0;
  uint32_t eol = 0;
  Keyword keyword = Keyword::kNone;
  bool vacant = true;
  uint64_t End() const { return at + len + eol; }
};

// Lines read ahead of NextLine, oldest first.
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
    if (!prev_.vacant && !prevAside_) {
      std::memcpy(prevText_, source.At(prev_.at), prev_.len);
      prevAside_ = true;
    }
    source.Hold(cur_.vacant ? next_.vacant ? source.Position() : next_.at : cur_.at);
  }

  const unsigned char* Text(const Held& line) const { return source_.At(line.at); }

  // The next line of the source, classified.
  Held FromSource() {
    SourceLine line;
    if (!source_.Next(line)) return Held{};
    return Held{line.at, line.len, line.eol, KeywordOf(source_.At(line.at), line.len), false};
  }

  // The next line: the oldest read ahead, or else one from the source.
  Held Read() { return ahead_.Count() != 0 ? ahead_.Pop() : FromSource(); }

  // The line `n` lines after NextLine (n >= 1), read ahead as far as needed;
  // null at the end of the lines.
  const Held* Ahead(uint32_t n) {
    while (ahead_.Count() < n) {
      const Held line = FromSource();
      if (line.vacant) return nullptr;
      ahead_.Push(line);
    }
    return &ahead_.At(n - 1);
  }

  bool AtEnd() { return Ahead(1) == nullptr; }

  // A kept line joins the stretch being put out when it follows it in the
  // buffer, as all but the first after a dropped line or a read do.
  void Keep(const Held& line) {
    if (line.vacant) return;
    if (line.at != keptEnd_) {
      PutOut();
      keptFrom_ = line.at;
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
    if (line.vacant) return;
    PutOut();
    sink_.Drop(Text(line), line.len + line.eol, why);
  }

  void SetPrev(const Held& line) {
    prev_ = line;
    prevAside_ = false;
  }

  // Drops the head's lines up to the first one to keep, which is kept;
  // false when none is.
  bool TrimHead(PassResult& result) {
    bool any = false, dated = false;
    for (;;) {
      const Held line = Read();
      if (line.vacant) {
        result.undated = any && !dated;
        return false;
      }
      any = true;
      if (KeepHeadLine(Text(line), line.len, rules_.head, dated)) {
        Keep(line);
        return true;
      }
      Drop(line, DropReason::kDate);
    }
  }

  // Whether `line`, with PrevLine and NextLine around it, is an inner line
  // of a run: the three carry the same keyword, one whose runs collapse.
  bool InnerOfRun(const Held& line) const {
    const Keyword k = line.keyword;
    return (runs_ >> static_cast<int>(k) & 1u) != 0 && prev_.keyword == k && next_.keyword == k;
  }

  // The looser test at the end: the keyword anywhere in the line.
  bool Contains(const Held& line, bool aside, std::string_view keyword) const {
    if (line.vacant) return false;
    const auto* text = reinterpret_cast<const char*>(aside ? prevText_ : Text(line));
    return std::string_view(text, line.len).find(keyword) != std::string_view::npos;
  }

  bool InnerOfRunAtEnd() const {
    auto all = [this](std::string_view keyword) {
      return Contains(prev_, prevAside_, keyword) && Contains(cur_, false, keyword) &&
             Contains(next_, false, keyword);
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
      const Held* line = n == 0 ? &next_ : Ahead(n);
      if (line == nullptr || line->vacant) return false;
      const Keyword keyword = line->keyword;
      if (keyword == Keyword::kRemoteDate) return false;
      if (system && keyword == Keyword::kHandshake) return true;
      system = system || keyword == Keyword::kSystem;
    }
    return false;
  }

  // CurLine := NextLine; read NextLine.
  void Advance() {
    cur_ = next_;
    next_ = Read();
  }

  // Cuts the EMSI block that CurLine opens down to its System: line, which
  // is kept but does not become PrevLine; BlockCloses has seen both lines
  // the searches stop at. CurLine is then the line after the Handshake:.
  void EmsiCut() {
    while (cur_.keyword != Keyword::kSystem) {
      Drop(cur_, DropReason::kEmsi);
      Advance();
    }
    Keep(cur_);
    do {
      Advance();
      Drop(cur_, DropReason::kEmsi);
    } while (cur_.keyword != Keyword::kHandshake);
    Advance();
  }

  // The first line is kept as it stands: neither rule looks at it. Then a
  // step for each line, CurLine decided between PrevLine and NextLine.
  void Minimize() {
    if (AtEnd()) return;
    SetPrev(Read());
    Keep(prev_);
    cur_ = Read();
    next_ = Read();
    for (;;) {
      if (rules_.cutEmsi && cur_.keyword == Keyword::kRemoteDate && BlockCloses()) EmsiCut();
      if (InnerOfRun(cur_)) {
        Drop(cur_, DropReason::kRun);  // PrevLine stays
      } else {
        Keep(cur_);
        SetPrev(cur_);
      }
      Advance();
      if (AtEnd()) break;
    }
    if (InnerOfRunAtEnd()) {
      Drop(cur_, DropReason::kRun);
    } else {
      Keep(cur_);
    }
    Keep(next_);
  }

  LineSource& source_;
  LineSink& sink_;
  const Rules& rules_;
  const uint32_t runs_;  // bit k: runs of Keyword k lose their inner lines
  Held prev_, cur_, next_;
  LookAhead ahead_;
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
