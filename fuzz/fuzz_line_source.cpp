// The line source over arbitrary bytes at an arbitrary read size, with an
// arbitrary mix of Next (a last line asked for or not) and TakeBuffered,
// held against the plain model: every line's first 255 characters and line
// end as the buffer shows them, and the line whole as it is put out, in
// order. Besides:
// - each line lies at or after the one before, Position() follows it, and
//   TakeBuffered's text is At() of the line;
// - a reader that holds its last lines (within what a reader may hold)
//   finds them unchanged after every read;
// - a last line without a line end waits when not asked for, and Pending()
//   tells that it does;
// - read to a limit, the source gives the lines of the bytes before it;
//   once the limit is lifted, or the file grows after its end, the lines go
//   on from where the source stopped: from the line that waited, or after
//   the last line given, the Ctrl-Z bytes that may have been the end mark
//   unread and then text;
// - after the end, Next stays false and no read failed.
//
// Input: two bytes of read size, a byte of mode (what is held, the limit's
// kind and whether the first part ends with a line waiting), a byte that
// seeds the mix of calls and the limit, a byte of how long runs may make
// the file (see RunsUpTo), then the bytes of the file (see ExpandLog).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/line_model.h"
#include "fuzz/log_input.h"
#include "runtime/line_source.h"
#include "runtime/memory_host.h"

using namespace kestravo;
using fuzz::ModelLine;

namespace {

MemoryHost g_host;
LineSource g_source;  // its buffer is no thing for the stack

[[noreturn]] void Mismatch(const char* what, size_t line) {
  std::fprintf(stderr, "line source and model disagree: %s (line %zu)\n", what, line);
  __builtin_trap();
}

class Rng {
 public:
  explicit Rng(uint32_t seed) : state_(seed | 1u) {}
  uint32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 8;
  }

 private:
  uint32_t state_;
};

// Holds the bytes from the oldest of its last `most` lines on, as the pass
// holds its look-ahead, and remembers what those lines were.
class Holder final : public ReadListener {
 public:
  // What the pass allows itself: all a reader may hold, less room for the
  // line being read.
  static constexpr uint64_t kBudget = LineSource::kHoldMax - 2 * (LineSource::kMaxLine + 2);

  explicit Holder(size_t most) : most_(most) {}

  void BeforeRead(LineSource& source) override {
    ++reads;
    if (!held_.empty()) source.Hold(held_.front().line.at);
  }

  void Add(const SourceLine& line, std::string_view bytes) {
    if (most_ == 0) return;
    held_.push_back({line, std::string(bytes)});
    while (held_.size() > most_ || line.End() - held_.front().line.at > kBudget) held_.pop_front();
  }

  void Check(const LineSource& source) const {
    for (const Held& h : held_) {
      if (std::memcmp(source.At(h.line.at), h.bytes.data(), h.bytes.size()) != 0) {
        Mismatch("a held line changed across a read", 0);
      }
    }
  }

  bool Holds() const { return most_ != 0; }
  uint64_t reads = 0;

 private:
  struct Held {
    SourceLine line;
    std::string bytes;
  };
  size_t most_;
  std::deque<Held> held_;
};

// The bytes after the last line end of `stream`: the line still open.
std::string_view OpenLine(std::string_view stream) {
  const size_t end = stream.find_last_of("\r\n");
  return stream.substr(end == std::string_view::npos ? 0 : end + 1);
}

size_t TrailingCtrlZ(std::string_view s) { return s.size() - fuzz::LineModel::TextLength(s); }

// What stays unread of `stream` once its last line was taken: the Ctrl-Z
// bytes that may be the end mark.
std::string Unread(std::string_view stream) {
  const std::string_view open = OpenLine(stream);
  return std::string(open.substr(open.size() - TrailingCtrlZ(open)));
}

// Takes lines from the source and holds each against `expected`, in a mix
// of calls drawn from `rng`. With `wait`, a last line is never asked for
// and the reading stops at the first Next that has no line; otherwise at
// the first that has none though asked for one.
void ReadAgainst(const std::vector<ModelLine>& expected, bool wait, Rng& rng, Holder& holder) {
  size_t k = 0;
  uint64_t lastEnd = g_source.Position();
  auto given = [&](const SourceLine& line, const unsigned char* text) {
    if (k == expected.size()) Mismatch("a line after the last one", k);
    if (line.len > LineSource::kMaxLine || line.eol > 2) Mismatch("a line too long, or its end", k);
    const std::string_view bytes(reinterpret_cast<const char*>(text), line.Span());
    if (bytes.substr(0, line.len) != expected[k].text ||
        bytes.substr(line.len) != expected[k].end) {
      Mismatch("text or line end", k);
    }
    if (line.at < lastEnd) Mismatch("a line before the one given last", k);
    lastEnd = line.End();
    holder.Add(line, bytes);
    std::string whole;
    const bool read = g_source.PutWhole(line.at, line.End(), [&](const unsigned char* p, size_t n) {
      whole.append(reinterpret_cast<const char*>(p), n);
    });
    if (!read || whole != expected[k].Bytes()) Mismatch("the line put out whole", k);
    ++k;
  };
  // Enough steps for every line, then only Next.
  const size_t mixed = 2 * expected.size() + 16;
  for (size_t step = 0;; ++step) {
    const uint32_t r = rng.Next();
    if (step < mixed && r % 4 == 0) {
      std::vector<std::pair<SourceLine, const unsigned char*>> taken;
      const size_t most = 1 + (r >> 4) % 100;
      g_source.TakeBuffered([&](const SourceLine& line, const unsigned char* text) {
        taken.emplace_back(line, text);
        return taken.size() < most;
      });
      for (const auto& [line, text] : taken) {
        if (text != g_source.At(line.at))
          Mismatch("TakeBuffered's text is not At() of its line", k);
        given(line, text);
      }
      if (!taken.empty() && g_source.Position() != taken.back().first.End()) {
        Mismatch("Position() after TakeBuffered", k);
      }
      continue;
    }
    const bool partial = !wait && (step >= mixed || (r >> 4) % 3 != 0);
    ReadListener* listener = holder.Holds() || (r >> 8) % 2 ? &holder : nullptr;
    const uint64_t reads = holder.reads;
    SourceLine line;
    const bool got = g_source.Next(line, partial, listener);
    if (holder.reads != reads) holder.Check(g_source);
    if (got) {
      given(line, g_source.At(line.at));
      if (g_source.Position() != line.End()) Mismatch("Position() after Next", k);
      continue;
    }
    if (g_source.Failure() != 0) Mismatch("a read failed", k);
    if (partial) {
      if (k != expected.size()) Mismatch("the lines ended early", k);
      if (g_source.Next(line, true, listener)) Mismatch("a line after the end", k);
      return;
    }
    // Not asked for: only a last line without a line end may wait.
    if (k != expected.size()) {
      if (k + 1 != expected.size() || !expected[k].end.empty()) Mismatch("a whole line waited", k);
      if (!g_source.Pending()) Mismatch("a line waits, and Pending() does not tell", k);
    }
    if (wait) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const std::string bytes = fuzz::ExpandLog(
      std::string_view(reinterpret_cast<const char*>(data + 5), size - 5), fuzz::RunsUpTo(data[4]));
  // Mostly short reads, where the edges of the buffer lie; now and then
  // any size, or as much as the source asks for.
  const uint32_t sizeBits = data[0] | data[1] << 8;
  const uint32_t readSize = (sizeBits & 0x8000)   ? 1 + (sizeBits & 0x7fff) * 2
                            : (sizeBits & 0x4000) ? 0
                                                  : 1 + sizeBits % 300;
  const uint8_t mode = data[2];
  Holder holder((mode & 0x80) ? 0 : mode % 80);
  const bool grows = mode & 1;  // the file grows after its end, or a limit is lifted
  const bool wait = mode & 2;   // the first part ends with its last line waiting
  Rng rng(data[3] | static_cast<uint32_t>(size) << 8);
  const size_t limit = (mode & 4) ? bytes.size() : rng.Next() % (bytes.size() + 1);

  g_host.files.clear();
  g_host.Install();
  g_host.files["F"].data = grows ? bytes.substr(0, limit) : bytes;
  FileHandle h = kNoHandle;
  if (g_host.Open("F", OpenMode::kRead, &h) != 0) Mismatch("open", 0);
  g_source.Start(h, grows ? UINT64_MAX : limit);
  if (readSize != 0) g_source.LimitReads(fuzz::ReadSizeFor(readSize, bytes.size()));

  const std::string_view first = std::string_view(bytes).substr(0, limit);
  ReadAgainst(fuzz::LineModel::LinesWithEnds(first), wait, rng, holder);
  std::string rest;
  if (wait) {
    if (g_source.Pending() != !OpenLine(first).empty()) Mismatch("Pending() at the limit", 0);
    rest = bytes.substr(limit - OpenLine(first).size());
  } else {
    rest = Unread(first);
    if (g_source.Pending() != !rest.empty()) Mismatch("Pending() at the limit", 0);
    rest += bytes.substr(limit);
  }

  if (grows) {
    g_host.files["F"].data = bytes;
    g_source.Extend(0);
  } else {
    g_source.Extend(rng.Next() % 2 ? UINT64_MAX : bytes.size() - limit);
  }
  ReadAgainst(fuzz::LineModel::LinesWithEnds(rest), false, rng, holder);
  if (g_source.Pending() != !Unread(rest).empty()) Mismatch("Pending() at the end", 0);
  g_host.Close(h);
  return 0;
}
