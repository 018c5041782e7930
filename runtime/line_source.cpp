#include "runtime/line_source.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "runtime/io_status.h"

namespace kestravo {

namespace {

constexpr unsigned char kCrByte = 13, kLfByte = 10, kCtrlZByte = 26;

// Words marked at first where the bitmap must be marked again: after the
// rest of a long line is left out, the bytes behind it have moved. Each
// stretch marked after that is twice as long: the lines after a long one
// are soon taken from a bitmap marked far ahead, and where long lines
// follow each other, little is marked that must be marked again.
constexpr uint32_t kStretch = 32;

bool AllCtrlZ(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != kCtrlZByte) return false;
  }
  return true;
}

}  // namespace

void LineSource::Start(FileHandle handle, uint64_t limit) {
  handle_ = handle;
  left_ = limit;
  readSize_ = kReadSize;
  base_ = hold_ = 0;
  held_ = false;
  pos_ = end_ = ready_ = 0;
  stretch_ = kStretch;
  atEnd_ = false;
  failure_ = 0;
  leftOutOnlyCtrlZ_ = true;
}

void LineSource::Extend(uint64_t more) {
  left_ = more > UINT64_MAX - left_ ? UINT64_MAX : left_ + more;
  if (failure_ == 0) atEnd_ = false;
}

void LineSource::Hold(uint64_t from) {
  assert(from >= base_ && from <= Position());
  hold_ = from;
  held_ = true;
}

uint64_t LineSource::EndsIn(uint32_t w) {
  if (w >= ready_) [[unlikely]] {
    // Words before `w` lie behind the line being read: no search goes back.
    const uint32_t count = std::min(stretch_, kWords + 1 - w);
    stretch_ = std::min(2 * stretch_, kWords + 1);
    MarkLineEnds(buffer_ + size_t{w} * kLineScan, buffer_ + end_, ends_ + w, count);
    // A word that reaches past the data is marked again once more is read.
    ready_ = std::min(w + count, end_ / kLineScan);
  }
  return ends_[w];
}

uint32_t LineSource::FindEnd(uint32_t from) {
  uint32_t w = from / kLineScan;
  uint64_t bits = EndsIn(w) >> (from % kLineScan);
  if (bits != 0) [[likely]]
    return std::min(from + static_cast<uint32_t>(std::countr_zero(bits)), end_);
  for (++w; w * kLineScan < end_; ++w) {
    bits = EndsIn(w);
    if (bits != 0)
      return std::min(w * kLineScan + static_cast<uint32_t>(std::countr_zero(bits)), end_);
  }
  return end_;
}

void LineSource::LeaveOut(uint32_t from, uint32_t to) {
  leftOutOnlyCtrlZ_ = leftOutOnlyCtrlZ_ && AllCtrlZ(buffer_ + from, to - from);
  std::memmove(buffer_ + from, buffer_ + to, end_ - to);
  end_ -= to - from;
  ready_ = std::min(ready_, from / kLineScan);
  stretch_ = kStretch;
}

bool LineSource::ReadOn(ReadListener* listener) {
  if (atEnd_ || failure_ != 0) return false;
  if (left_ == 0) {
    atEnd_ = true;
    return false;
  }
  if (listener != nullptr) listener->BeforeRead(*this);
  const uint32_t from = held_ ? static_cast<uint32_t>(hold_ - base_) : pos_;
  held_ = false;
  std::memmove(buffer_, buffer_ + from, end_ - from);
  base_ += from;
  pos_ -= from;
  end_ -= from;
  ready_ = 0;
  // A reader holds at most its look-ahead, and a line in the making is
  // never longer than kMaxLine and its line end: there is room to read.
  assert(end_ <= kHoldMax);
  if (end_ == kBufferSize) {
    failure_ = kIoDeviceGeneral;  // held more than the buffer: never a silent end
    atEnd_ = true;
    return false;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(
      std::min(kBufferSize - end_, readSize_ < kReadSize ? readSize_ : kBufferSize), left_));
  size_t got = 0;
  const int rc = TheHost().Read(handle_, buffer_ + end_, want, &got);
  if (rc != 0) {
    failure_ = rc;
    atEnd_ = true;
    return false;
  }
  left_ -= got;
  end_ += static_cast<uint32_t>(got);
  // The whole buffer marked at once: the lines are then found without
  // stopping to mark.
  MarkLineEnds(buffer_, buffer_ + end_, ends_, end_ / kLineScan + 1);
  ready_ = end_ / kLineScan;
  if (got == 0) atEnd_ = true;
  return got != 0;
}

bool LineSource::TakeLastLine(SourceLine& line, bool partial) {
  if (failure_ != 0) return false;
  // The end mark: Ctrl-Z bytes up to the end, those left out of a long line
  // among them.
  uint32_t text = end_;
  if (leftOutOnlyCtrlZ_) {
    while (text > pos_ && buffer_[text - 1] == kCtrlZByte) --text;
  }
  if (text == pos_ || !partial) return false;
  line = SourceLine{base_ + pos_, text - pos_, 0};
  // What stays unread may be the end mark: should the file grow, it is
  // text after all, and the line goes on there.
  pos_ = text;
  leftOutOnlyCtrlZ_ = true;
  return true;
}

bool LineSource::Next(SourceLine& line, bool partial, ReadListener* listener) {
  for (;;) {
    if (failure_ != 0) return false;
    uint32_t end = FindEnd(pos_);
    if (end < end_) {
      uint32_t len = end - pos_;
      if (len > kMaxLine) [[unlikely]] {
        // The rest of the line is left out, and what follows moves down
        // behind its first characters: positions keep no gap, so the
        // bytes a reader holds are no more than the lines it holds.
        LeaveOut(pos_ + kMaxLine, end);
        end = pos_ + kMaxLine;
        len = kMaxLine;
      }
      // A CR that ends what was read may be the first byte of a CR LF.
      if (buffer_[end] == kCrByte && end + 1 == end_ && !atEnd_) [[unlikely]] {
        ReadOn(listener);
        continue;
      }
      const uint32_t eol =
          buffer_[end] == kCrByte && end + 1 < end_ && buffer_[end + 1] == kLfByte ? 2 : 1;
      line = SourceLine{base_ + pos_, len, eol};
      pos_ = end + eol;
      leftOutOnlyCtrlZ_ = true;
      return true;
    }
    // No line end in what was read: only the first kMaxLine characters of
    // the line are kept, and the rest is read.
    if (end_ - pos_ > kMaxLine) LeaveOut(pos_ + kMaxLine, end_);
    if (!ReadOn(listener)) return TakeLastLine(line, partial);
  }
}

}  // namespace kestravo
