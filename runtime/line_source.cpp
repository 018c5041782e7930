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

// How many of the last of the `n` bytes at p are Ctrl-Z bytes.
size_t TrailingCtrlZ(const unsigned char* p, size_t n) {
  size_t k = 0;
  while (k < n && p[n - 1 - k] == kCtrlZByte) ++k;
  return k;
}

}  // namespace

void LineSource::Start(FileHandle handle, uint64_t limit) {
  handle_ = handle;
  left_ = limit;
  stopped_ = false;
  fileAt_ = 0;
  readSize_ = kReadSize;
  base_ = hold_ = 0;
  held_ = false;
  pos_ = end_ = ready_ = 0;
  stretch_ = kStretch;
  atEnd_ = false;
  failure_ = 0;
  leftOut_ = leftOutCtrlZ_ = 0;
  restFirst_ = restEnd_ = restOut_ = 0;
  nextRestAt_ = UINT64_MAX;
  markUnread_ = false;
  partFrom_ = partSize_ = 0;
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

void LineSource::AddRest(const Rest& rest) {
  if (restEnd_ != restFirst_) {
    Rest& last = rests_[(restEnd_ - 1) % kRests];
    if (last.at == rest.at && last.from + last.size == rest.from) {
      last.size += rest.size;  // the same line, read on
      return;
    }
  }
  if (restEnd_ - restFirst_ == kRests) {
    failure_ = kIoDeviceGeneral;  // never a line cut in silence
    atEnd_ = true;
    return;
  }
  rests_[restEnd_++ % kRests] = rest;
  UpdateNextRest();
}

void LineSource::SkipRestsBefore(uint64_t from) {
  while (restOut_ != restEnd_ && !Within(rests_[restOut_ % kRests], from, UINT64_MAX)) {
    ++restOut_;
  }
  UpdateNextRest();
}

size_t LineSource::ReadRest(const Rest& rest, uint64_t done, const unsigned char** part) {
  const uint64_t at = rest.from + done;
  if (at < partFrom_ || at >= partFrom_ + partSize_) {
    // No more than the source has read: the part never reaches into bytes
    // a mailer may be writing.
    const auto want = static_cast<size_t>(std::min<uint64_t>(fileAt_ - at, kRestPart));
    size_t got = 0;
    const int rc = TheHost().ReadAt(handle_, static_cast<int64_t>(at), restPart_, want, &got);
    partFrom_ = at;
    partSize_ = rc == 0 ? static_cast<uint32_t>(got) : 0;
    if (partSize_ == 0) {
      // A file that lost bytes it had: no line goes out cut.
      failure_ = rc != 0 ? rc : kIoDeviceReadFault;
      atEnd_ = true;
      return 0;
    }
  }
  const auto offset = static_cast<uint32_t>(at - partFrom_);
  *part = restPart_ + offset;
  return static_cast<size_t>(std::min<uint64_t>(rest.size - done, partSize_ - offset));
}

void LineSource::LeaveOut(uint32_t from, uint32_t to) {
  const uint32_t n = to - from;
  const size_t ctrlZ = TrailingCtrlZ(buffer_ + from, n);
  leftOutCtrlZ_ = ctrlZ == n ? leftOutCtrlZ_ + n : ctrlZ;
  leftOut_ += n;
  AddRest(Rest{base_ + from, fileAt_ - (end_ - from), n});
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
  if (listener != nullptr) {
    listener->BeforeRead(*this);
    if (left_ == 0) {  // stopped
      atEnd_ = true;
      return false;
    }
  }
  const uint32_t from = held_ ? static_cast<uint32_t>(hold_ - base_) : pos_;
  held_ = false;
  std::memmove(buffer_, buffer_ + from, end_ - from);
  base_ += from;
  pos_ -= from;
  end_ -= from;
  ready_ = 0;
  // The rests of lines that lay before the bytes kept are no more needed.
  while (restFirst_ != restEnd_ && !Within(rests_[restFirst_ % kRests], base_, UINT64_MAX)) {
    ++restFirst_;
  }
  if (restOut_ < restFirst_) restOut_ = restFirst_;
  UpdateNextRest();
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
  const int rc =
      TheHost().ReadAt(handle_, static_cast<int64_t>(fileAt_), buffer_ + end_, want, &got);
  if (rc != 0) {
    failure_ = rc;
    atEnd_ = true;
    return false;
  }
  left_ -= got;
  fileAt_ += got;
  if (got != 0) markUnread_ = false;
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
  if (leftOutCtrlZ_ == leftOut_) {
    while (text > pos_ && buffer_[text - 1] == kCtrlZByte) --text;
  }
  if (text == pos_ || !partial) return false;
  // What stays unread may be the end mark: should the file grow, it is text
  // after all, and the line goes on there. Those bytes, the Ctrl-Z bytes at
  // the end of the line's rest and those the buffer shows after `text`, are
  // the last read: they are given back to the file, to be read again.
  const uint64_t unread = uint64_t{end_ - text} + leftOutCtrlZ_;
  if (leftOutCtrlZ_ != 0) {
    Rest& rest = rests_[(restEnd_ - 1) % kRests];
    assert(rest.at == base_ + end_ && rest.size >= leftOutCtrlZ_);
    rest.size -= leftOutCtrlZ_;
    if (rest.size == 0) {
      --restEnd_;
      restOut_ = std::min(restOut_, restEnd_);
    }
    UpdateNextRest();
  }
  line = SourceLine{base_ + pos_, text - pos_, 0};
  pos_ = end_ = text;
  ready_ = std::min(ready_, end_ / kLineScan);
  fileAt_ -= unread;
  left_ = unread > UINT64_MAX - left_ ? UINT64_MAX : left_ + unread;
  markUnread_ = unread != 0;
  leftOut_ = leftOutCtrlZ_ = 0;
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
      leftOut_ = leftOutCtrlZ_ = 0;
      return true;
    }
    // No line end in what was read: only the first kMaxLine characters of
    // the line stay in the buffer, and the rest is read.
    if (end_ - pos_ > kMaxLine) LeaveOut(pos_ + kMaxLine, end_);
    if (!ReadOn(listener)) return TakeLastLine(line, partial);
  }
}

}  // namespace kestravo
