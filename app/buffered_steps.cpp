#include "app/buffered_steps.h"

#include <array>
#include <bit>
#include <cstring>

#include "app/fatal_error.h"
#include "app/log_replacement.h"
#include "runtime/counted_string.h"
#include "runtime/io_status.h"
#include "runtime/line_scan.h"
#include "runtime/termination.h"
#include "runtime/text_file.h"

namespace kestravo {

namespace {

constexpr uint32_t kKeywordColumn = 16;
constexpr uint32_t kAt = kKeywordColumn - 1;  // offset of column 16

struct KeywordText {
  const char* text;
  uint32_t len;
};
constexpr KeywordText kKeywordText[] = {
    {"", 0},        {"Remote date/time is", 19}, {"System:", 7}, {"Handshake:", 10}, {"Calling", 7},
    {"Polling", 7},
};

// The candidate keyword of a line by the letter at column 16: the five
// keywords begin with five different letters.
constexpr std::array<Keyword, 256> kByFirstLetter = [] {
  std::array<Keyword, 256> table{};
  for (int k = 1; k <= 5; ++k) {
    table[static_cast<unsigned char>(kKeywordText[k].text[0])] = static_cast<Keyword>(k);
  }
  return table;
}();

uint32_t Load16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t Load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Each keyword's first 16 characters (zero after its end) for one vector
// compare, the mask of those that count, and its last four characters with
// their offset; what a line that holds it is classified as (`code`, the
// keyword itself in kPatterns). Entry 0 is for lines whose letter at column
// 16 begins no keyword: its length is more than a line can have, so it
// never matches, and its code is 0.
struct alignas(64) KeywordPattern {  // one shift finds an entry
  unsigned char first16[16] = {};
  unsigned char firstLetter16[16] = {};  // its first letter 16 times
  uint32_t need = 0;
  uint32_t tail = 0, tailAt = 0;
  uint32_t len = kMaxStr + 1;
  uint32_t code = 0;
};
using KeywordPatterns = std::array<KeywordPattern, 6>;
const KeywordPatterns kPatterns = [] {
  KeywordPatterns patterns{};
  for (int k = 1; k <= 5; ++k) {
    const KeywordText& t = kKeywordText[k];
    KeywordPattern& p = patterns[k];
    p.len = t.len;
    p.need = t.len >= 16 ? 0xffffu : (1u << t.len) - 1;
    p.tailAt = t.len - 4;
    p.tail = Load32(t.text + p.tailAt);
    std::memcpy(p.first16, t.text, t.len < 16 ? t.len : 16);
    std::memset(p.firstLetter16, t.text[0], 16);
    p.code = static_cast<uint32_t>(k);
  }
  return patterns;
}();

// Whether no occurrence of the keyword at column 16 (`len` bytes from
// `at`) begins further left, where its first letter stands at least once.
[[gnu::noinline]] bool NoneFurtherLeft(const unsigned char* text, const unsigned char* at,
                                       uint32_t len) {
  for (const unsigned char* q = text; q < at; ++q) {
    q = static_cast<const unsigned char*>(std::memchr(q, at[0], at - q));
    if (q == nullptr) return true;
    if (std::memcmp(q, at, len) == 0) return false;
  }
  return true;
}

// The keyword at column 16: the letter there names the one candidate, one
// compare of 16 characters (and of the last four of a longer keyword) tests
// it, and one search of columns 1 to 15 for its first letter shows that no
// occurrence can begin further left, for all but odd lines. Without a branch
// on what the line holds: a mailer's lines keep a branch guessing wrong.
//
// `ended`: the byte after the line is its line end. As no keyword holds a
// CR or an LF, a keyword that matches then lies inside the line once the
// line reaches column 16, and its length need not be looked up.
//
// `odd`: the keyword found has its first letter further left too, where an
// occurrence of it may begin; the form without `odd` settles that.
//
// The keyword comes as the code of its entry in `patterns`, 0 for none.
template <bool ended>
inline uint32_t KeywordCodeIn(const unsigned char* text, uint32_t len, bool& odd,
                              const KeywordPatterns& patterns) {
  const unsigned char* at = text + kAt;
  const KeywordPattern& p = patterns[static_cast<size_t>(kByFirstLetter[at[0]])];
  const uint32_t match = EqualBytes16(at, p.first16);
  const uint32_t whole = ((match & p.need) == p.need) & (Load32(at + p.tailAt) == p.tail) &
                         (len >= kAt + (ended ? 0 : p.len));
  const uint32_t code = p.code & (0u - whole);
  const uint32_t firsts = EqualBytes16(text, p.firstLetter16) & 0x7fffu;
  // One test of both: a keyword, and its first letter further left too.
  odd = uint64_t{code} * firsts != 0;
  return code;
}

template <bool ended>
inline Keyword KeywordIn(const unsigned char* text, uint32_t len, bool& odd) {
  return static_cast<Keyword>(KeywordCodeIn<ended>(text, len, odd, kPatterns));
}

// The same with odd lines settled: the first letter further left may begin
// an occurrence there.
template <bool ended>
inline Keyword KeywordIn(const unsigned char* text, uint32_t len) {
  bool odd;
  const Keyword keyword = KeywordIn<ended>(text, len, odd);
  if (odd) [[unlikely]] {
    return NoneFurtherLeft(text, text + kAt, kPatterns[static_cast<int>(keyword)].len)
               ? keyword
               : Keyword::kNone;
  }
  return keyword;
}

}  // namespace

Keyword KeywordOf(const unsigned char* text, uint32_t len) { return KeywordIn<false>(text, len); }

namespace {

constexpr unsigned char kCrByte = 13, kLfByte = 10;

// An EMSI block is cut only when its Handshake: line lies within this many
// lines after its opening line.
constexpr uint32_t kBlockBound = 64;

enum class Block : uint8_t { kCloses, kOpen, kUnknown };

uint64_t Load64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The first eight characters of `text` as Load64 reads them, zero after
// its end.
template <size_t n>
constexpr uint64_t Chars8(const char (&text)[n]) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i + 1 < n; ++i) {
    const auto byte = static_cast<uint64_t>(static_cast<unsigned char>(text[i]));
    v |= std::endian::native == std::endian::little ? byte << (8 * i) : byte << (56 - 8 * i);
  }
  return v;
}

// Whether the eight bytes at `at` begin "Remote date/time is", "System:" or
// "Handshake:": a line whose column 16 begins none holds none of the three.
bool BeginsSought(const unsigned char* at) {
  constexpr uint64_t kRemote = Chars8("Remote d"), kSystem = Chars8("System:"),
                     kHandshake = Chars8("Handshak");
  constexpr uint64_t kFirstSeven = Chars8("\xff\xff\xff\xff\xff\xff\xff");
  const uint64_t x = Load64(at);
  return (x == kRemote) | ((x & kFirstSeven) == kSystem) | (x == kHandshake);
}

// Whether the EMSI block opened by the line before `first` closes in time: a
// System: line and after it a Handshake: line follow within kBlockBound
// lines (`first`, then those `take` gives), with no other opening line before
// that Handshake:. kUnknown when `take` gives none first. kCloses gives the
// first System: line, after `take` gave the Handshake: line.
//
// Always inlined: a call from the plain steps' block cut would make the
// compiler keep their loop's state out of the registers.
template <typename Take>
[[gnu::always_inline]] inline Block SearchBlock(const StepLine& first, StepLine& system,
                                                Take take) {
  bool seenSystem = false;
  StepLine line = first;
  for (uint32_t i = 0; i < kBlockBound; ++i) {
    if (i != 0 && !take(line)) return Block::kUnknown;
    const Keyword k = line.keyword;
    if (k == Keyword::kRemoteDate) return Block::kOpen;
    if (seenSystem && k == Keyword::kHandshake) return Block::kCloses;
    if (!seenSystem && k == Keyword::kSystem) {
      seenSystem = true;
      system = line;
    }
  }
  return Block::kOpen;
}

// The start of the line after the one whose line end is at `end`. With a
// branch, which a log's line ends (nearly all CR LF) keep right: where the
// next line begins is then known before the line end's bytes are loaded,
// and finding line after line waits on one load less each.
const unsigned char* AfterLineEnd(const unsigned char* end) {
  if (Load16(end) == (kCrByte | kLfByte << 8)) [[likely]]
    return end + 2;
  return end + 1;
}

// Puts a line shorter than kLineScan and its CR LF at `at`, with one
// fixed-size copy: up to kLineScan bytes from `at` on are written, those
// after the CR LF to be overwritten by what follows.
void PutShortLine(unsigned char* at, const unsigned char* text, uint32_t len) {
  std::memcpy(at, text, kLineScan);
  at[len] = kCrByte;
  at[len + 1] = kLfByte;
}

// Whether `a` and `b` are one keyword whose runs lose their inner lines.
uint32_t InRun(uint32_t runs, Keyword a, Keyword b) {
  return (runs >> static_cast<int>(a) & 1u) & static_cast<uint32_t>(a == b);
}

// The lines of [begin, end) one after the other. Their ends are marked in a
// bitmap, computed kLineScan bytes to a word a stretch at a time; a line's
// end is then the first bit of the 64 after its start, without a branch on
// where the line ends, which a mailer's lines of varying length keep
// guessing wrong.
class LineScanner {
 public:
  // The bitmap begins at the block of kLineScan bytes that holds `begin`
  // (the bytes before it are never a line's start), so that a bit's place
  // in it follows from the byte's address alone.
  LineScanner(const unsigned char* begin, const unsigned char* end)
      : pos_(begin), end_(end), last_(end - 1), base_(BlockOf(begin)) {}

  // The next line, when it is at most 255 characters long and its line end
  // and the byte after that (which may be the LF of a CR LF pair) lie before
  // the end. Bits for bytes past the end do not matter: a line whose end lies
  // there is not taken.
  bool Take(StepLine& line) {
    const auto at = static_cast<uint32_t>(pos_ - base_);
    if (at + kLineScan >= readyBits_) [[unlikely]]
      Mark(at / kLineScan + 1);
    // The 57 to 64 bits from `at` on, in one load at the byte that holds bit
    // `at`; the bits below it are the lines taken before, and the LF of the
    // CR LF pair that ended the last one.
    const uint64_t ends = NearEnds(Bias(), pos_);
    const unsigned char* end;
    if (ends != 0) [[likely]] {
      end = pos_ + std::countr_zero(ends);  // shorter than kLineScan, so short enough
    } else {
      end = FarEnd(at / kLineScan, at);
      if (end == nullptr || static_cast<uint32_t>(end - pos_) > kMaxStr) return false;
    }
    if (end >= last_) return false;
    const auto len = static_cast<uint32_t>(end - pos_);
    line.text = pos_;
    line.len = len;
    line.keyword = KeywordIn<true>(pos_, len);
    pos_ = AfterLineEnd(end);
    return true;
  }

  static const unsigned char* BlockOf(const unsigned char* p) {
    return p - reinterpret_cast<uintptr_t>(p) % kLineScan;
  }

  const unsigned char* Position() const { return pos_; }
  bool Ahead() const { return pos_ < end_; }
  // Back to a line taken before, to take it again.
  void Rewind(const unsigned char* to) { pos_ = to; }

  // Steps of the pass, taking FreshLine from here, for as long as each is
  // plain: CurLine shorter than kLineScan and, with `cutEmsi`, no opening
  // line unless its block closes over plain lines and is cut here, the two
  // lines after it plain too; the write buffer with room for it (`room`
  // bytes at `out`); FreshLine shorter than kLineScan, not odd (see
  // KeywordIn) and far enough from the end that another line begins after
  // it. False when not one step
  // was plain. Its loop works on locals only: as far as the compiler knows,
  // a store into the write buffer could change any member. Not inlined, so
  // that the caller's state does not take the registers the loop needs.
  [[gnu::noinline]] bool PlainSteps(StepLine& prevLine, StepLine& curLine, StepLine& nextLine,
                                    unsigned char*& out, uint32_t& room, uint32_t runs,
                                    bool cutEmsi) {
    // A line as the loop holds it: its text, and its length with its code
    // above it (bits 8 to 15 its keyword, bit 16 + k set when it holds
    // keyword k whose runs lose their inner lines, kStops when it opens an
    // EMSI block that is cut), so that the loop's state fits into the
    // registers and the rules need none: lines that hold one such keyword
    // match by the AND of their codes. The codes are this call's, in its
    // copy of the keyword table, so that classifying a line gives them.
    struct Held {
      const unsigned char* text;
      uint32_t info;
    };
    constexpr uint32_t kRunBits = 0x3fu << 16, kStops = 1u << 24;
    KeywordPatterns patterns = kPatterns;
    for (uint32_t k = 1; k <= 5; ++k) {
      patterns[k].code = k << 8 | (runs >> k & 1u) << (16 + k) |
                         (cutEmsi && k == static_cast<uint32_t>(Keyword::kRemoteDate) ? kStops : 0);
    }
    auto hold = [&patterns](const StepLine& line) {
      return Held{line.text, line.len | patterns[static_cast<int>(line.keyword)].code};
    };
    auto line = [](const Held& held) {
      return StepLine{held.text, held.info & 0xff, static_cast<Keyword>(held.info >> 8 & 0xff)};
    };
    const uintptr_t bias = Bias();
    const unsigned char* pos = pos_;
    Held prev = hold(prevLine), cur = hold(curLine), next = hold(nextLine);
    // Lines taken here are shorter than kLineScan: only the first two can
    // be longer.
    if ((cur.info & 0xff) >= kLineScan || (next.info & 0xff) >= kLineScan) return false;
    // A line written takes at most twice the bytes it took from the read
    // buffer (a CR LF for a lone CR or LF), so while the lines taken begin
    // before `stop` the writes fit into the room: (stop - pos) twice over,
    // and this to spare for CurLine and NextLine as they stand, the line
    // that begins just before `stop`, a System: line of a block cut there
    // and the fixed-size copy of a last line.
    constexpr uint32_t kSpare =
        2 * (kLineScan + 2) + 2 * (kLineScan + 1) + (kLineScan + 2) + kLineScan;
    if (room < kSpare + 2) return false;
    unsigned char* const start = out;
    unsigned char* at = start;
    const unsigned char* const limit = PlainLimit();
    const size_t fits = (room - kSpare) / 2;
    const unsigned char* const stop =
        limit - pos > static_cast<ptrdiff_t>(fits) ? pos + fits : limit;
    // Nothing in the inner loop calls out, so that its state stays in the
    // registers: lines past the marked bits, longer lines and odd lines end
    // the stretch, and the caller's step takes them. An EMSI block that
    // opens at CurLine is cut between stretches when its lines are plain
    // too, without leaving the loop: a mailer's log holds many.
    for (;;) {
      // The loop's state as scalars: the compiler keeps those in registers
      // (held so across the block cut below too, they lose them).
      const unsigned char *prevText = prev.text, *curText = cur.text, *nextText = next.text;
      uint32_t prevInfo = prev.info, curInfo = cur.info, nextInfo = next.info;
      while (pos < stop) {
        if (curInfo & kStops) break;
        const unsigned char* end = ShortEnd(bias, pos);
        if (end == nullptr) break;  // a longer FreshLine
        const auto freshLen = static_cast<uint32_t>(end - pos);
        bool odd;
        const uint32_t freshCode = KeywordCodeIn<true>(pos, freshLen, odd, patterns);
        if (odd) break;
        const unsigned char* const freshText = pos;
        pos = AfterLineEnd(end);
        const uint32_t len = curInfo & 0xff;
        PutShortLine(at, curText, len);
        // Without a branch on whether the line stays: a mailer's log keeps
        // such a branch guessing wrong.
        const bool keep = (curInfo & prevInfo & nextInfo & kRunBits) == 0;
        at += (len + 2) & (uint64_t{0} - keep);
        prevInfo = keep ? curInfo : prevInfo;
        prevText = keep ? curText : prevText;
        curText = nextText;
        curInfo = nextInfo;
        nextText = freshText;
        nextInfo = freshLen | freshCode;
      }
      prev = Held{prevText, prevInfo};
      cur = Held{curText, curInfo};
      next = Held{nextText, nextInfo};
      if ((cur.info & kStops) == 0 || pos >= stop) break;
      // The step of the opening line, as the caller's would do it: the
      // System: line written, and the two lines after the Handshake: line
      // are CurLine and NextLine of the next step. The line after the block
      // is not looked at as an opening line then, so one that is one is
      // left to the caller.
      const unsigned char* p = pos;
      StepLine system, after0, after1;
      if (QuickSearch(bias, p, limit, line(next), system) != Block::kCloses ||
          !TakeQuick(bias, p, limit, after0, true) || !TakeQuick(bias, p, limit, after1, true) ||
          after0.keyword == Keyword::kRemoteDate) {
        break;
      }
      PutShortLine(at, system.text, system.len);
      at += system.len + 2;
      cur = hold(after0);
      next = hold(after1);
      pos = p;
    }
    if (pos == pos_) return false;
    pos_ = pos;
    prevLine = line(prev);
    curLine = line(cur);
    nextLine = line(next);
    room -= static_cast<uint32_t>(at - start);
    out = at;
    return true;
  }

  // What BlockAfter finds, when the lines it looks at are short and not
  // odd; kUnknown also when they are not.
  Block QuickBlock(const StepLine& first, StepLine& system) {
    const unsigned char* pos = pos_;
    const Block block = QuickSearch(Bias(), pos, PlainLimit(), first, system);
    if (block == Block::kCloses) pos_ = pos;
    return block;
  }

 private:
  static constexpr uint32_t kWords = (sizeof(TextFile::buffer) + kLineScan - 1) / kLineScan + 2;
  static constexpr uint32_t kStretch = 32;  // words marked at a time
  // Words marked ahead of the plain steps: each stretch of them costs the
  // steps a new start.
  static constexpr uint32_t kMarkAhead = 128;
  // The bitmap from the bit of the byte at `p` up to the end of the eighth
  // byte after it. The bitmap's byte for an address is found at Bias() + the
  // address / 8: base_ is aligned, so the bit's place in that byte is the
  // address's lowest three bits.
  uintptr_t Bias() const {
    return reinterpret_cast<uintptr_t>(ends_) - reinterpret_cast<uintptr_t>(base_) / 8;
  }
  static uint64_t NearEnds(uintptr_t bias, const unsigned char* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    uint64_t bits;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the bitmap is indexed by the byte's address
    std::memcpy(&bits, reinterpret_cast<const unsigned char*>(bias + address / 8), sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    return bits >> (address % 8);
  }
  // The end of a line shorter than kLineScan that begins at `p`, null for a
  // longer one: the first load sees 57 to 64 bits, the second the rest.
  static const unsigned char* ShortEnd(uintptr_t bias, const unsigned char* p) {
    const uint64_t ends = NearEnds(bias, p);
    if (ends != 0) [[likely]]
      return p + std::countr_zero(ends);
    const uint64_t more = NearEnds(bias, p + 8) & ((uint64_t{1} << (kLineScan - 8)) - 1);
    return more != 0 ? p + 8 + std::countr_zero(more) : nullptr;
  }

  // The line at `pos` when it begins before `limit` and is shorter than
  // kLineScan, on to the next one. Classified when `classify`, else only
  // when the eight characters from column 16 on begin one of the three
  // keywords the block search looks for (most lines of a block begin none);
  // false for an odd line then (see KeywordIn).
  static bool TakeQuick(uintptr_t bias, const unsigned char*& pos, const unsigned char* limit,
                        StepLine& line, bool classify) {
    if (pos >= limit) return false;
    const unsigned char* end = ShortEnd(bias, pos);
    if (end == nullptr) return false;
    const auto len = static_cast<uint32_t>(end - pos);
    line = StepLine{pos, len, Keyword::kNone};
    if (classify || BeginsSought(pos + kAt)) {
      bool odd;
      line.keyword = KeywordIn<true>(pos, len, odd);
      if (odd) return false;
    }
    pos = AfterLineEnd(end);
    return true;
  }

  // SearchBlock over the lines TakeQuick gives from `pos` on; kUnknown also
  // when one of them is not short or is odd. kCloses leaves `pos` after the
  // Handshake: line.
  static Block QuickSearch(uintptr_t bias, const unsigned char*& pos, const unsigned char* limit,
                           const StepLine& first, StepLine& system) {
    const unsigned char* p = pos;
    const Block block = SearchBlock(
        first, system, [&](StepLine& line) { return TakeQuick(bias, p, limit, line, false); });
    if (block == Block::kCloses) pos = p;
    return block;
  }

  // Marks a stretch from pos_ on and gives where the plain lines end: a line
  // that begins before this and ends within kLineScan has its bits marked,
  // ends short of the last byte and leaves another line after it.
  const unsigned char* PlainLimit() {
    Mark(static_cast<uint32_t>(pos_ - base_) / kLineScan + kMarkAhead);
    const auto size = static_cast<uint32_t>(end_ - base_);
    const uint32_t marked = readyBits_ > kLineScan ? readyBits_ - kLineScan : 0;
    const uint32_t fits = size > 2 * kLineScan ? size - 2 * kLineScan : 0;
    return base_ + (marked < fits ? marked : fits);
  }

  // Marks words until `word` is marked too; those for bytes past the end
  // stay clear, and so do the rest of the buffer's when `word` lies past it.
  void Mark(uint32_t word) {
    while (ready_ <= word && ready_ < kWords) {
      MarkLineEnds(base_ + size_t{ready_} * kLineScan, end_, ends_ + ready_, kStretch);
      ready_ += kStretch;
    }
    readyBits_ = ready_ * kLineScan;
  }

  // The end of a line of kLineScan characters or more that began at offset
  // `at`, in the words from `word` on; null when it lies past the longest
  // line that is taken here.
  const unsigned char* FarEnd(uint32_t word, uint32_t at) {
    for (; word * kLineScan <= at + kMaxStr; ++word) {
      Mark(word);
      if (word >= kWords) return nullptr;
      uint64_t ends = ends_[word];
      const uint32_t first = word * kLineScan;
      if (at > first) ends &= ~uint64_t{0} << (at - first);
      if (ends != 0) return base_ + first + std::countr_zero(ends);
    }
    return nullptr;
  }

  const unsigned char* pos_;
  const unsigned char* end_;
  const unsigned char* last_;  // a line must end before it: the byte after its end is read too
  const unsigned char* base_;
  uint32_t ready_ = 0;                // words marked
  uint32_t readyBits_ = 0;            // bits marked
  uint64_t ends_[kWords + kStretch];  // a last stretch may go past kWords
};

[[gnu::noinline]] void WriteStepLine(const StepLine& line, FaultSite site) {
  WriteLineBytes(OutLog, line.text, line.len);
  if (IoStatus != 0) RuntimeFault(TakeIoStatus(), site);
}

// Writing to OutLog through a pointer into its buffer: a short line goes in
// with one fixed-size copy while the buffer has room for it (so the buffer
// cannot fill up); any other line goes to WriteLineBytes.
class Writer {
 public:
  Writer()
      : ready_(DiskBufferHasRoom(OutLog, 0)),
        at_(OutLog.buffer + OutLog.bufPos),
        room_(ready_ ? OutLog.bufSize - OutLog.bufPos : 0) {}
  ~Writer() { Sync(); }

  void Write(const StepLine& line, FaultSite site) { WriteUnless(false, line, site); }

  // For a writer of its own: where the next line goes and the room left,
  // both to be updated.
  unsigned char*& At() { return at_; }
  uint32_t& Room() { return room_; }

  // Write unless `skip`. A short line is copied either way and counts only
  // when written: no branch on whether the pass keeps it.
  void WriteUnless(bool skip, const StepLine& line, FaultSite site) {
    if (line.len < kLineScan && room_ >= kLineScan + 2) [[likely]] {
      PutShortLine(at_, line.text, line.len);
      const uint32_t advance = (line.len + 2) & (0u - !skip);
      at_ += advance;
      room_ -= advance;
      return;
    }
    if (skip) return;
    Sync();
    ready_ = false;  // OutLog's own now, also should the write end the program
    WriteStepLine(line, site);
    *this = Writer();
  }

 private:
  void Sync() {
    if (ready_) OutLog.bufPos = static_cast<uint32_t>(at_ - OutLog.buffer);
  }

  bool ready_;
  unsigned char* at_;
  uint32_t room_;
};

// SearchBlock over the scanner's lines: the quick way first, line by line
// when that cannot tell. kCloses leaves the scanner just after the
// Handshake: line; otherwise it has gone on by an unknown number of lines.
Block BlockAfter(const StepLine& first, LineScanner& scanner, StepLine& system) {
  const unsigned char* const start = scanner.Position();
  const Block quick = scanner.QuickBlock(first, system);
  if (quick != Block::kUnknown) return quick;
  scanner.Rewind(start);
  return SearchBlock(first, system, [&scanner](StepLine& line) { return scanner.Take(line); });
}

}  // namespace

bool RunBufferedSteps(StepWindow& w, const StepRules& rules) {
  const UnreadText text = BufferedText(InLog);
  if (text.begin == text.end) return false;
  PollInterrupt();
  LineScanner scanner(text.begin, text.end);
  StepLine prev = w.prev, cur = w.cur, next = w.next, fresh;
  const bool cutEmsi = rules.cutEmsi;
  const uint32_t runs = rules.runs;
  bool stepped = false;
  Writer out;
  // Where FreshLine begins at the top of a step: InLog goes on there once no
  // further step can be done.
  const unsigned char* freshAt;
  for (;;) {
    // A step: CurLine, NextLine and PrevLine stand; the scanner is at
    // FreshLine.
    freshAt = scanner.Position();
    if (scanner.PlainSteps(prev, cur, next, out.At(), out.Room(), runs, cutEmsi)) {
      stepped = true;
      continue;
    }
    if (cutEmsi && cur.keyword == Keyword::kRemoteDate) [[unlikely]] {
      StepLine system;
      const Block block = BlockAfter(next, scanner, system);
      if (block == Block::kUnknown) break;  // left to the pass, which reads on
      if (block == Block::kCloses) {
        // Cut when the three lines after the Handshake: line (CurLine,
        // NextLine and FreshLine of the step) are at hand too, with another
        // line after them: the pass must not reach InLog's end here.
        StepLine after[3];
        if (!scanner.Take(after[0]) || !scanner.Take(after[1]) || !scanner.Take(after[2]) ||
            !scanner.Ahead()) {
          break;
        }
        out.Write(system, rules.emsiSite);
        cur = after[0];
        next = after[1];
        fresh = after[2];
        goto decide;
      }
      scanner.Rewind(freshAt);
    }
    // The step reads FreshLine and must then find InLog short of its end.
    if (!scanner.Take(fresh) || !scanner.Ahead()) break;
  decide : {
    const bool drop =
        InRun(runs, cur.keyword, prev.keyword) & InRun(runs, cur.keyword, next.keyword);
    out.WriteUnless(drop, cur, rules.stepSite);
    prev = drop ? prev : cur;
    cur = next;
    next = fresh;
    stepped = true;
  }
  }
  if (!stepped) return false;
  MarkRead(InLog, freshAt);
  w = StepWindow{prev, cur, next};
  return true;
}

}  // namespace kestravo
