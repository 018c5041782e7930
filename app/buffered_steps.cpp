#include "app/buffered_steps.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "app/main_program.h"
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
    {"", 0},          {"Remote date/time is", 19}, {"System:", 7},
    {"Handshake:", 10}, {"Calling", 7},              {"Polling", 7},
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
// their offset. Entry 0 is for lines whose letter at column 16 begins no
// keyword: its length is more than a line can have, so it never matches.
struct KeywordPattern {
  unsigned char first16[16] = {};
  unsigned char firstLetter16[16] = {};  // its first letter 16 times
  uint32_t need = 0;
  uint32_t tail = 0, tailAt = 0;
  uint32_t len = kMaxStr + 1;
};
const std::array<KeywordPattern, 6> kPatterns = [] {
  std::array<KeywordPattern, 6> patterns{};
  for (int k = 1; k <= 5; ++k) {
    const KeywordText& t = kKeywordText[k];
    KeywordPattern& p = patterns[k];
    p.len = t.len;
    p.need = t.len >= 16 ? 0xffffu : (1u << t.len) - 1;
    p.tailAt = t.len - 4;
    p.tail = Load32(t.text + p.tailAt);
    std::memcpy(p.first16, t.text, t.len < 16 ? t.len : 16);
    std::memset(p.firstLetter16, t.text[0], 16);
  }
  return patterns;
}();

// Whether no occurrence of the keyword at column 16 (`len` bytes from
// `at`) begins further left, where its first letter stands at least once.
[[gnu::noinline]] bool NoneFurtherLeft(const unsigned char* text, const unsigned char* at, uint32_t len) {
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
inline Keyword KeywordIn(const unsigned char* text, uint32_t len) {
  const unsigned char* at = text + kAt;
  const auto candidate = static_cast<uint32_t>(kByFirstLetter[at[0]]);
  const KeywordPattern& p = kPatterns[candidate];
  const uint32_t match = EqualBytes16(at, p.first16);
  const uint32_t whole = ((match & p.need) == p.need) & (Load32(at + p.tailAt) == p.tail) &
                         (len >= kAt + p.len);
  const uint32_t keyword = candidate & (0u - whole);
  const uint32_t firsts = EqualBytes16(text, p.firstLetter16) & 0x7fffu;
  // One test of both: a keyword, and its first letter further left too.
  if (keyword * firsts != 0) [[unlikely]] {
    return NoneFurtherLeft(text, at, p.len) ? static_cast<Keyword>(keyword) : Keyword::kNone;
  }
  return static_cast<Keyword>(keyword);
}

}  // namespace

Keyword KeywordOf(const unsigned char* text, uint32_t len) { return KeywordIn(text, len); }

namespace {

constexpr unsigned char kCrByte = 13, kLfByte = 10;

// The lines of [begin, end) one after the other. Their ends are marked in a
// bitmap, computed kLineScan bytes to a word a stretch at a time; a line's
// end is then the first bit of the 64 after its start, without a branch on
// where the line ends, which a mailer's lines of varying length keep
// guessing wrong.
class LineScanner {
 public:
  LineScanner(const unsigned char* begin, const unsigned char* end)
      : pos_(begin), end_(end), last_(end - 1), base_(begin) {}

  // The next line, when it is at most 255 characters long and its line end
  // and the byte after that (which may be the LF of a CR LF pair) lie before
  // the end. Bits for bytes past the end do not matter: a line whose end lies
  // there is not taken.
  bool Take(StepLine& line) {
    const auto at = static_cast<uint32_t>(pos_ - base_);
    const uint32_t word = at / kLineScan, bit = at % kLineScan;
    if (word + 1 >= ready_) [[unlikely]] Mark(word + 1);
    // The 64 bits from `at` on; the bits below it are the lines taken
    // before, and the LF of the CR LF pair that ended the last one.
    const uint64_t ends = ends_[word] >> bit | ends_[word + 1] << 1 << (kLineScan - 1 - bit);
    const unsigned char* end;
    if (ends != 0) [[likely]] {
      end = pos_ + std::countr_zero(ends);  // shorter than kLineScan, so short enough
    } else {
      end = FarEnd(word + 1, at);
      if (end == nullptr || static_cast<uint32_t>(end - pos_) > kMaxStr) return false;
    }
    if (end >= last_) return false;
    const auto len = static_cast<uint32_t>(end - pos_);
    line.text = pos_;
    line.len = len;
    line.keyword = KeywordIn(pos_, len);
    pos_ = end + 1 + (Load16(end) == (kCrByte | kLfByte << 8));
    return true;
  }

  const unsigned char* Position() const { return pos_; }
  bool Ahead() const { return pos_ < end_; }

 private:
  static constexpr uint32_t kWords = (sizeof(TextFile::buffer) + kLineScan - 1) / kLineScan + 2;
  static constexpr uint32_t kStretch = 32;  // words marked at a time

  // Marks words until `word` is marked too; those for bytes past the end
  // stay clear, and so do the rest of the buffer's when `word` lies past it.
  void Mark(uint32_t word) {
    while (ready_ <= word && ready_ < kWords) {
      MarkLineEnds(base_ + ready_ * kLineScan, end_, ends_ + ready_, kStretch);
      ready_ += kStretch;
    }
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
  uint32_t ready_ = 0;
  uint64_t ends_[kWords + kStretch];  // a last stretch may go past kWords
};

// a when `first`, else b, without a branch.
template <typename T>
T Pick(bool first, T a, T b) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(Pick(first, reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b)));
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    return static_cast<T>(Pick(first, static_cast<U>(a), static_cast<U>(b)));
  } else {
    const T mask = static_cast<T>(0) - static_cast<T>(first);
    return static_cast<T>((a & mask) | (b & ~mask));
  }
}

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

  // Write unless `skip`. A short line is copied either way and counts only
  // when written: no branch on whether the pass keeps it.
  void WriteUnless(bool skip, const StepLine& line, FaultSite site) {
    if (line.len < kLineScan && room_ >= kLineScan + 2) [[likely]] {
      std::memcpy(at_, line.text, kLineScan);  // what follows the line is overwritten later
      at_[line.len] = kCrByte;
      at_[line.len + 1] = kLfByte;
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

// Lines found ahead: a step decides on records of them, filled a batch at a
// time, so that finding and classifying lines and deciding on them each run
// in a short loop of their own.
struct Record {
  StepLine line;
};
constexpr uint32_t kBatch = 128;

// Fills `records` from `count` on, up to kBatch, with the lines the scanner
// can take; gives the new count.
uint32_t Scan(LineScanner& scanner, Record* records, uint32_t count) {
  while (count < kBatch && scanner.Take(records[count].line)) ++count;
  return count;
}

// An EMSI block is cut only when its Handshake: line lies within this many
// lines after its opening line.
constexpr uint32_t kBlockBound = 64;
static_assert(kBlockBound + 4 <= kBatch, "a block and the step after it fit in a batch");

enum class Block : uint8_t { kCloses, kOpen, kUnknown };

// Whether the EMSI block opened by the line before records[from] closes in
// time: a System: line and after it a Handshake: line follow within
// kBlockBound lines, with no other opening line before that Handshake:.
// kUnknown when the records end first; kCloses gives the first System: line
// and the Handshake: line after it.
Block BlockAfter(const Record* records, uint32_t from, uint32_t count, uint32_t& system,
                 uint32_t& handshake) {
  bool seenSystem = false;
  for (uint32_t i = from; i < from + kBlockBound; ++i) {
    if (i >= count) return Block::kUnknown;
    const Keyword k = records[i].line.keyword;
    if (k == Keyword::kRemoteDate) return Block::kOpen;
    if (seenSystem && k == Keyword::kHandshake) {
      handshake = i;
      return Block::kCloses;
    }
    if (!seenSystem && k == Keyword::kSystem) {
      seenSystem = true;
      system = i;
    }
  }
  return Block::kOpen;
}

}  // namespace

bool RunBufferedSteps(StepWindow& w, const StepRules& rules) {
  const UnreadText text = BufferedText(InLog);
  if (text.begin == text.end) return false;
  PollInterrupt();
  LineScanner scanner(text.begin, text.end);
  Record records[kBatch];
  records[0] = Record{w.cur};
  records[1] = Record{w.next};
  uint32_t count = 2;
  uint32_t cur = 0;  // CurLine is records[cur], NextLine the one after
  // PrevLine: `prev`, or records[kept] once a step of this batch wrote a line.
  constexpr uint32_t kInPrev = kBatch;
  StepLine prev = w.prev;
  uint32_t kept = kInPrev;
  Keyword prevKeyword = prev.keyword;
  const bool cutEmsi = rules.cutEmsi;
  const uint32_t runs = rules.runs;
  bool stepped = false;
  Writer out;
  for (;;) {
    count = Scan(scanner, records, count);
    const bool lastBatch = count < kBatch;
    // A step reads FreshLine, the record two after CurLine, and must then
    // find InLog short of its end: another line must begin in the buffer.
    const uint32_t freshEnd = scanner.Ahead() ? count : count - 1;
    while (cur + 2 < freshEnd) {
      if (cutEmsi && records[cur].line.keyword == Keyword::kRemoteDate) [[unlikely]] {
        uint32_t system = 0, handshake = 0;
        const Block block = BlockAfter(records, cur + 1, count, system, handshake);
        // A block is cut when its three lines after the Handshake: line
        // (CurLine, NextLine and FreshLine of the step) are at hand too.
        if (block == Block::kUnknown || (block == Block::kCloses && handshake + 3 >= freshEnd)) {
          break;  // to wait for the next batch, or to leave it to the pass
        }
        if (block == Block::kCloses) {
          out.Write(records[system].line, rules.emsiSite);
          cur = handshake + 1;
        }
      }
      const StepLine& line = records[cur].line;
      const Keyword k = line.keyword;
      const bool drop = (runs >> static_cast<int>(k) & 1u) & (prevKeyword == k) &
                        (records[cur + 1].line.keyword == k);
      out.WriteUnless(drop, line, rules.stepSite);
      kept = Pick(drop, kept, cur);
      prevKeyword = Pick(drop, prevKeyword, k);
      ++cur;
      stepped = true;
    }
    if (kept != kInPrev) prev = records[kept].line;
    kept = kInPrev;
    if (lastBatch || cur == 0) break;
    // The records from CurLine on move to the front; the scan goes on.
    count -= cur;
    std::memmove(records, records + cur, count * sizeof(Record));
    cur = 0;
  }
  if (!stepped) return false;
  // InLog goes on after NextLine, where the record after it begins (a step
  // was done, so NextLine is a line of the buffer).
  MarkRead(InLog, cur + 2 < count ? records[cur + 2].line.text : scanner.Position());
  prev.keyword = prevKeyword;
  w = StepWindow{prev, records[cur].line, records[cur + 1].line};
  return true;
}

}  // namespace kestravo
