// The archive's own bytes around each run's member, and how an archive
// ends: whether the last run's member is whole and its swap followed it, or
// what a crash left that the next run must cut off.

#include "app/archive_format.h"

#include <algorithm>
#include <cstring>

#include "runtime/gzip_member.h"

namespace kestravo {

namespace {

// Each run's member holds in its header's extra field where it begins
// ('K' 'V'), and then ('K' 'I') a number drawn at the run's start and the
// identities of the log the run read and of the new log it wrote. After it
// an empty member, the end mark, holds the member's offset and that number
// again, and where the mark itself lies: no byte a dropped line holds can
// stand for it, since the number did not exist when the line was written,
// and a copy of an earlier run's mark lies elsewhere than it says. An archive that ends in the mark
// of the member its offset names ends as a run leaves it; whether that
// run's swap happened, a second mark after it tells ('K' 'K', written once
// the swap is done), and where a crash came between the two, the log's
// identity now tells. Anything else is what
// a crash left, and the archive is read member by member from its start.
// Members of earlier versions have only the offset, and their end marks
// only the offset too: they are read the same way.
constexpr uint32_t kOffsetField = 12;  // 'K' 'V', length 8, the member's offset
constexpr uint32_t kRunField = 44;     // 'K' 'I', length 40: number, old log, new log
static_assert(kMemberField == kOffsetField + kRunField);
static_assert(kEndMark == 50);        // 'K' 'E', length 24: offset, its own place, number
constexpr uint32_t kOldEndMark = 34;  // with 'K' 'E', length 8: the offset
constexpr unsigned char kMemberTag[2] = {'K', 'V'}, kRunTag[2] = {'K', 'I'},
                        kEndTag[2] = {'K', 'E'}, kKeptTag[2] = {'K', 'K'};
// A member's header: 10 bytes, the extra field's length, the field.
constexpr uint32_t kHeaderBytes = 12;
constexpr uint32_t kMemberHeadBytes = kHeaderBytes + kMemberField;

void PutNumber(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t NumberAt(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

void MemberField(unsigned char (&field)[kMemberField], const RunRecord& run) {
  const unsigned char head[] = {kMemberTag[0], kMemberTag[1], 8, 0};
  std::memcpy(field, head, sizeof head);
  PutNumber(field + 4, run.offset);
  const unsigned char runHead[] = {kRunTag[0], kRunTag[1], kRunField - 4, 0};
  std::memcpy(field + kOffsetField, runHead, sizeof runHead);
  unsigned char* p = field + kOffsetField + 4;
  PutNumber(p, run.number);
  PutNumber(p + 8, run.oldLog.device);
  PutNumber(p + 16, run.oldLog.inode);
  PutNumber(p + 24, run.newLog.device);
  PutNumber(p + 32, run.newLog.inode);
}

namespace {

// Reads a run's member's extra field of `n` bytes: true when it is one
// (of this version when `run.number` is set, else of an earlier one) and
// holds `offset` as its own.
bool ReadMemberField(const unsigned char* field, uint32_t n, int64_t offset, RunRecord& run,
                     bool& current) {
  const unsigned char head[] = {kMemberTag[0], kMemberTag[1], 8, 0};
  if ((n != kOffsetField && n != kMemberField) || std::memcmp(field, head, sizeof head) != 0 ||
      NumberAt(field + 4) != static_cast<uint64_t>(offset)) {
    return false;
  }
  run = RunRecord{};
  run.offset = static_cast<uint64_t>(offset);
  current = n == kMemberField;
  if (!current) return true;
  const unsigned char runHead[] = {kRunTag[0], kRunTag[1], kRunField - 4, 0};
  if (std::memcmp(field + kOffsetField, runHead, sizeof runHead) != 0) return false;
  const unsigned char* p = field + kOffsetField + 4;
  run.number = NumberAt(p);
  run.oldLog.device = NumberAt(p + 8);
  run.oldLog.inode = NumberAt(p + 16);
  run.newLog.device = NumberAt(p + 24);
  run.newLog.inode = NumberAt(p + 32);
  return true;
}

// The header of a gzip member with an extra field of `xlen` bytes (time,
// flags and system as every member of a run has them: 0, 0, unknown).
void PutHeader(unsigned char* p, uint32_t xlen) {
  const unsigned char head[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff};
  std::memcpy(p, head, sizeof head);
  p[10] = static_cast<unsigned char>(xlen);
  p[11] = 0;
}

}  // namespace

void EndMark(unsigned char (&mark)[kEndMark], uint64_t offset, uint64_t at, uint64_t number,
             bool kept) {
  PutHeader(mark, 28);
  const unsigned char* name = kept ? kKeptTag : kEndTag;
  const unsigned char tag[] = {name[0], name[1], 24, 0};
  std::memcpy(mark + kHeaderBytes, tag, sizeof tag);
  PutNumber(mark + kHeaderBytes + 4, offset);
  PutNumber(mark + kHeaderBytes + 12, at);
  PutNumber(mark + kHeaderBytes + 20, number);
  const unsigned char empty[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // no data, CRC and size 0
  std::memcpy(mark + kHeaderBytes + 28, empty, sizeof empty);
}

namespace {

// An earlier version's mark: the offset alone.
void OldEndMark(unsigned char (&mark)[kEndMark], uint64_t offset) {
  PutHeader(mark, kOffsetField);
  const unsigned char tag[] = {kEndTag[0], kEndTag[1], 8, 0};
  std::memcpy(mark + kHeaderBytes, tag, sizeof tag);
  PutNumber(mark + kHeaderBytes + 4, offset);
  const unsigned char empty[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(mark + kHeaderBytes + kOffsetField, empty, sizeof empty);
}

bool ReadWhole(FileHandle h, int64_t at, unsigned char* into, size_t size) {
  size_t got = 0;
  return TheHost().ReadAt(h, at, into, size, &got) == 0 && got == size;
}

// Whether the member `run` records was swapped in: the log open as `log`
// is the new log the member names, or no longer the old one. Only when
// the log is still the old log are the member's lines still in it.
bool Swapped(const RunRecord& run, FileHandle log) {
  FileInfo now = TheHost().StatHandle(log);
  FileInfo oldLog = run.oldLog, newLog = run.newLog;
  oldLog.kind = newLog.kind = FileKind::kRegular;
  if (SameFile(now, newLog)) return true;
  return !SameFile(now, oldLog);
}

// The archive's end read from its last bytes, as every run leaves it: a
// mark of this version, or the two, and its member's header, the same
// number in all. Whether the mark that the swap was done is there.
bool MarksTheRun(FileHandle h, int64_t at, const RunRecord& run, bool current, bool kept);

enum class Tail : uint8_t { kUnknown, kEnded, kKept };
Tail TailOf(FileHandle h, int64_t size, RunRecord& run) {
  unsigned char last[kEndMark], head[kMemberHeadBytes], expected[kMemberHeadBytes];
  if (size < kEndMark + kMemberHeadBytes || !ReadWhole(h, size - kEndMark, last, kEndMark)) {
    return Tail::kUnknown;
  }
  const uint64_t offset = NumberAt(last + kHeaderBytes + 4);
  const uint64_t at = static_cast<uint64_t>(size - kEndMark);
  const uint64_t number = NumberAt(last + kHeaderBytes + 20);
  unsigned char mark[kEndMark];
  EndMark(mark, offset, at, number, true);
  const bool kept = std::memcmp(mark, last, kEndMark) == 0;
  EndMark(mark, offset, at, number);
  if (!kept && std::memcmp(mark, last, kEndMark) != 0) return Tail::kUnknown;
  const uint64_t marks = kept ? uint64_t{2} * kEndMark : kEndMark;
  if (static_cast<uint64_t>(size) < marks + kMemberHeadBytes ||
      offset > static_cast<uint64_t>(size) - marks - kMemberHeadBytes ||
      !ReadWhole(h, static_cast<int64_t>(offset), head, kMemberHeadBytes)) {
    return Tail::kUnknown;
  }
  bool current = false;
  PutHeader(expected, kMemberField);
  // Time and flags are the header's own; the rest must be as a run writes it.
  std::memcpy(expected + 4, head + 4, 6);
  const bool ours = std::memcmp(expected, head, kHeaderBytes) == 0 &&
                    ReadMemberField(head + kHeaderBytes, kMemberField, static_cast<int64_t>(offset),
                                    run, current) &&
                    current && run.number == number &&
                    (!kept || MarksTheRun(h, size - int64_t{2} * kEndMark, run, true, false));
  if (!ours) return Tail::kUnknown;
  return kept ? Tail::kKept : Tail::kEnded;
}

// Whether the `n` bytes at `at`, where the file ends, are the first bytes
// of the mark a run writes there after its member `run` (`kept`: after
// the swap).
bool BeginsAsMark(FileHandle h, int64_t at, int64_t n, const RunRecord& run, bool current,
                  bool kept) {
  unsigned char bytes[kEndMark], mark[kEndMark];
  const uint32_t length = current ? kEndMark : kOldEndMark;
  if (n > length || !ReadWhole(h, at, bytes, static_cast<size_t>(n))) return false;
  if (current) {
    EndMark(mark, run.offset, static_cast<uint64_t>(at), run.number, kept);
  } else {
    OldEndMark(mark, run.offset);
  }
  return std::memcmp(mark, bytes, static_cast<size_t>(n)) == 0;
}

// Whether the empty member at `at` is the mark after the member `run`
// holds (`kept`: the one after its swap).
bool MarksTheRun(FileHandle h, int64_t at, const RunRecord& run, bool current, bool kept) {
  if (!current && kept) return false;
  return BeginsAsMark(h, at, current ? kEndMark : kOldEndMark, run, current, kept);
}

// Whether the `n` bytes at `at`, where the file ends, are the first bytes
// of a member's header as a run writes it.
bool BeginsAsMember(FileHandle h, int64_t at, int64_t n) {
  unsigned char bytes[kMemberHeadBytes];
  if (n > kMemberHeadBytes || !ReadWhole(h, at, bytes, static_cast<size_t>(n))) return false;
  unsigned char head[kMemberHeadBytes];
  RunRecord self;
  self.offset = static_cast<uint64_t>(at);
  PutHeader(head, kMemberField);
  unsigned char field[kMemberField];
  MemberField(field, self);
  std::memcpy(head + kHeaderBytes, field, kMemberField);
  // Time and flags (bytes 4 to 9) are any, and the field's length that of
  // either version; what the offset's field holds is this very offset.
  const auto count = static_cast<size_t>(n);
  for (size_t i = 0; i < count && i < kHeaderBytes + kOffsetField; ++i) {
    const bool any = (i >= 4 && i < 10) || (i == 10 && bytes[i] == kOffsetField);
    if (!any && bytes[i] != head[i]) return false;
  }
  return true;
}

// Reads the archive member by member from its start: the only way to be
// sure where what a crash left begins, whatever bytes the members hold.
// Runs only when the archive does not end as a run leaves it.
Ending WalkMembers(FileHandle h, int64_t size, FileHandle log) {
  Ending ending;
  RunRecord run;
  bool current = false;
  enum class Last : uint8_t { kOther, kRunMember, kRunEnded, kRunKept } last = Last::kOther;
  for (int64_t at = 0; at < size;) {
    MemberRead member;
    if (ReadMember(h, at, size, &member) != 0) {
      ending.unread = true;
      return ending;
    }
    if (member.outcome == MemberRead::Outcome::kBroken) {
      ending.garbage = true;
      return ending;
    }
    const uint32_t fieldBytes = std::min(member.extraLen, MemberRead::kExtraRoom);
    if (member.outcome == MemberRead::Outcome::kCutShort) {
      RunRecord self;
      bool selfCurrent = false;
      const int64_t n = size - at;
      if (last == Last::kRunMember && BeginsAsMark(h, at, n, run, current, false)) {
        ending.cut = static_cast<int64_t>(run.offset);  // its end mark cut short
      } else if (last == Last::kRunEnded && current && BeginsAsMark(h, at, n, run, true, true)) {
        // The mark after the swap cut short: the swap was done, or, should
        // the log still be the old one, not.
        ending.cut = Swapped(run, log) ? at : static_cast<int64_t>(run.offset);
      } else if ((member.headerRead &&
                  ReadMemberField(member.extra, fieldBytes, at, self, selfCurrent)) ||
                 (!member.headerRead && BeginsAsMember(h, at, n))) {
        ending.cut = at;
      } else {
        ending.garbage = true;
      }
      return ending;
    }
    RunRecord self;
    bool selfCurrent = false;
    if (ReadMemberField(member.extra, fieldBytes, at, self, selfCurrent)) {
      run = self;
      current = selfCurrent;
      last = Last::kRunMember;
    } else if (last == Last::kRunMember && member.textBytes == 0 &&
               MarksTheRun(h, at, run, current, false)) {
      last = Last::kRunEnded;
    } else if (last == Last::kRunEnded && current && member.textBytes == 0 &&
               MarksTheRun(h, at, run, true, true)) {
      last = Last::kRunKept;
    } else {
      last = Last::kOther;
    }
    at = member.end;
  }
  // A member without its end mark was never followed by its swap; one with
  // it and no more was, unless its log is still the log it was read from.
  if (last == Last::kRunMember || (last == Last::kRunEnded && current && !Swapped(run, log))) {
    ending.cut = static_cast<int64_t>(run.offset);
  }
  return ending;
}

}  // namespace

// Looked at from its end, and read through only when that is not as a run
// leaves it.
Ending EndingOf(FileHandle h, int64_t size, FileHandle log) {
  if (size == 0) return Ending{};
  RunRecord run;
  const Tail tail = TailOf(h, size, run);
  if (tail != Tail::kUnknown) {
    Ending ending;
    if (tail == Tail::kEnded && !Swapped(run, log)) ending.cut = static_cast<int64_t>(run.offset);
    return ending;
  }
  return WalkMembers(h, size, log);
}

}  // namespace kestravo
