#include "app/archive.h"

#include <algorithm>
#include <cstring>

#include "app/fatal_error.h"
#include "app/settings.h"
#include "runtime/console.h"
#include "runtime/gzip_member.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

constexpr FaultSite kSiteArchive = Site(0x0008, 0x0010);
constexpr FaultSite kSiteArchiveEnd = Site(0x0008, 0x0020);
constexpr FaultSite kSiteArchiveSay = Site(0x0008, 0x0030);

enum class ArchiveState : uint8_t {
  kNone,       // no archive, or this run's member is kept
  kAppending,  // the member being written after what the file held
};

struct Archive {
  ArchiveState state = ArchiveState::kNone;
  FileHandle handle = kNoHandle;
  bool created = false;  // the file is this run's
  int64_t sizeBefore = 0;
  uint64_t number = 0;  // drawn for this run's member
  CountedString name;
};
Archive A;
GzipMember g_member;
bool g_dropped = false;  // the member has a line

class ArchivingSink final : public LineSink {
 public:
  ArchivingSink() : LineSink(true) {}
  void Keep(const unsigned char*, size_t) override {}
  void Drop(const unsigned char* line, uint32_t size, DropReason) override { DropMore(line, size); }
  void DropMore(const unsigned char* bytes, size_t size) override {
    g_dropped = true;
    const int status = g_member.Add(bytes, size);
    if (status != 0) RuntimeFault(status, kSiteArchive);
  }
};
ArchivingSink g_sink;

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
constexpr uint32_t kMemberField = kOffsetField + kRunField;
constexpr uint32_t kEndMark = 50;     // 'K' 'E', length 24: offset, its own place, number
constexpr uint32_t kOldEndMark = 34;  // with 'K' 'E', length 8: the offset
constexpr unsigned char kMemberTag[2] = {'K', 'V'}, kRunTag[2] = {'K', 'I'},
                        kEndTag[2] = {'K', 'E'}, kKeptTag[2] = {'K', 'K'};
// A member's header: 10 bytes, the extra field's length, the field.
constexpr uint32_t kHeaderBytes = 12;
constexpr uint32_t kMemberHeadBytes = kHeaderBytes + kMemberField;
// How long a second run waits for the archive: pauses of this length.
constexpr int kPauseMs = 100;
constexpr int kPausesForTheArchive = 300;

void PutNumber(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t NumberAt(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// What a run's member records of its run.
struct RunRecord {
  uint64_t offset = 0, number = 0;
  FileInfo oldLog, newLog;  // device and inode only
};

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

// The end mark of the member that began at `offset`, drawn `number`.
// The mark at `at` after the member that began at `offset`, drawn
// `number`; with `kept`, the mark that says its run's swap was done.
void EndMark(unsigned char (&mark)[kEndMark], uint64_t offset, uint64_t at, uint64_t number,
             bool kept = false) {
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

// An earlier version's mark: the offset alone.
void OldEndMark(unsigned char (&mark)[kEndMark], uint64_t offset) {
  PutHeader(mark, kOffsetField);
  const unsigned char tag[] = {kEndTag[0], kEndTag[1], 8, 0};
  std::memcpy(mark + kHeaderBytes, tag, sizeof tag);
  PutNumber(mark + kHeaderBytes + 4, offset);
  const unsigned char empty[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(mark + kHeaderBytes + kOffsetField, empty, sizeof empty);
}

// Whether the empty member at `at` is the mark after the member `run`
// holds (`kept`: the one after its swap).
bool MarksTheRun(FileHandle h, int64_t at, const RunRecord& run, bool current, bool kept) {
  unsigned char mark[kEndMark], bytes[kEndMark];
  if (current) {
    EndMark(mark, run.offset, static_cast<uint64_t>(at), run.number, kept);
  } else if (kept) {
    return false;
  } else {
    OldEndMark(mark, run.offset);
  }
  const uint32_t length = current ? kEndMark : kOldEndMark;
  size_t got = 0;
  return TheHost().ReadAt(h, at, bytes, length, &got) == 0 && got == length &&
         std::memcmp(mark, bytes, length) == 0;
}

[[noreturn]] void CannotAppend() {
  FatalErrorNaming("cannot append to archive file ", Settings.ArchiveName.View());
}

// Right after a member could not be begun or read: where zlib was refused
// memory, that is the reason, and the archive is left as it was.
[[noreturn]] void CannotAppendForZlib() {
  const size_t asked = GzipMember::MemoryRefused();
  if (asked == 0) CannotAppend();
  FatalErrorNaming("cannot append to archive file ", Settings.ArchiveName.View(), {},
                   PlainWords()
                       .Add("zlib could not have the ")
                       .Add(IntToText(static_cast<int64_t>(asked)).View())
                       .Add(" bytes of memory it asked for.")
                       .View());
}

// Right after the host call that failed with `status`: the system's reason.
[[noreturn]] void CannotAppend(const CountedString& name, int status) {
  FatalErrorNaming("cannot append to archive file ", Settings.ArchiveName.View(), {},
                   SystemRefusal(name.View(), status).View());
}

// A missing archive is created: its directory must be there. Looked at
// before, so that a dry run refuses as the run does, in the same words.
void RefuseMissingDirectory(const CountedString& name) {
  const size_t last = LastComponentStart(name.View());
  if (last == 0 || TheHost().Stat(name.View().substr(0, last)).kind == FileKind::kDirectory) return;
  FatalErrorNaming("cannot append to archive file ", Settings.ArchiveName.View(), {},
                   PlainWords()
                       .Quote(name.View())
                       .Add(": there is no directory ")
                       .Quote(name.View().substr(0, last))
                       .Add(" to create it in.")
                       .View());
}

bool ReadWhole(FileHandle h, int64_t at, unsigned char* into, size_t size) {
  size_t got = 0;
  return TheHost().ReadAt(h, at, into, size, &got) == 0 && got == size;
}

// What the archive holds at its end, as the run found it.
struct Ending {
  bool garbage = false;  // no run of ours can append after what is there
  int64_t cut = -1;      // where an earlier run's member begins that must go; -1: none
};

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
    if (ReadMember(h, at, size, &member) != 0) CannotAppendForZlib();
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

// How the archive ends: looked at from its end, and read through only
// when that is not as a run leaves it.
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

void SayCutOff(const CountedString& name, std::string_view how) {
  ConsoleWriteAsIs(PlainWords()
                       .Add("Unfinished member of an earlier run in archive ")
                       .Quote(name.View())
                       .Add(how)
                       .View());
  WriteEol(Console);
  IoCheck(kSiteArchiveSay);
}

[[noreturn]] void NotGzip() {
  FatalErrorNaming("archive file ", Settings.ArchiveName.View(), " is not a gzip file");
}

[[noreturn]] void NotWhole() {
  FatalErrorNaming("archive file ", Settings.ArchiveName.View(),
                   " does not end in a whole gzip member");
}

[[noreturn]] void InUse() {
  FatalErrorNaming("archive file ", Settings.ArchiveName.View(), " is in use by another run");
}

// Where the archive really lies, by the rule the log's name is followed by.
CountedString ResolvedName() {
  char resolved[kMaxStr];
  size_t n = 0;
  const int status =
      TheHost().ResolveLinks(Settings.ArchiveName.View(), resolved, sizeof resolved, &n);
  if (status != 0) CannotAppend(Settings.ArchiveName, status);
  if (n > sizeof resolved) CannotAppend();
  return Str(std::string_view(resolved, n));
}

// The directory a name lies in, as the host can look at it.
FileInfo DirectoryOf(std::string_view name) {
  size_t last = LastComponentStart(name);
  if (last == 0) return TheHost().Stat(".");
  // Without its last separator, but for a root ("/", "C:\").
  if (last > 1 && name[last - 2] != ':' && name[last - 2] != '/' && name[last - 2] != '\\') --last;
  return TheHost().Stat(name.substr(0, last));
}

// Whether `name` stands for `taken` in any spelling: the same file, or, as
// a DOS disk compares names, the same name in the same directory.
bool SameSpot(std::string_view name, const FileInfo& file, std::string_view taken) {
  if (SameNameCaseBlind(name, taken)) return true;
  if (SameFile(file, TheHost().Stat(taken))) return true;
  return SameNameCaseBlind(name.substr(LastComponentStart(name)),
                           taken.substr(LastComponentStart(taken))) &&
         SameFile(DirectoryOf(name), DirectoryOf(taken));
}

// Whether the archive is one of the log's files, under whatever name: it
// would be lost, or the log given a member.
bool OneOfTheLogs(const CountedString& name, const LogNames& logs, FileHandle log) {
  const FileInfo file = TheHost().Stat(name.View());
  if (SameFile(file, TheHost().StatHandle(log))) return true;
  for (std::string_view taken : {logs.log, logs.backup, logs.temp}) {
    if (SameSpot(name.View(), file, taken)) return true;
  }
  return false;
}

// An archive that holds data must begin as a gzip file does; an empty one
// is an archive of no runs yet.
bool HoldsGzip(FileHandle h, int64_t size) {
  if (size == 0) return true;
  unsigned char magic[2] = {};
  return size >= 2 && ReadWhole(h, 0, magic, 2) && magic[0] == 0x1f && magic[1] == 0x8b;
}

// What the archive of `size` bytes open as `h` ends in; refused, untouched,
// when it is no gzip file or does not end on a whole member.
Ending CheckedEnding(FileHandle h, int64_t size, FileHandle log) {
  if (!HoldsGzip(h, size)) NotGzip();
  const Ending ending = EndingOf(h, size, log);
  if (ending.garbage) NotWhole();
  return ending;
}

// Claims the archive against other runs, waiting a while for one that has
// it; refused when it does not let go.
void ClaimArchive(FileHandle h) {
  for (int pause = 0; TheHost().LockFile(h) != 0; ++pause) {
    if (pause == kPausesForTheArchive) InUse();
    PollInterrupt();
    TheHost().Pause(kPauseMs);
  }
}

}  // namespace

void ForgetArchive() {
  g_member.Abandon();
  A = Archive{};
}

void RefuseArchiveAmongTheLogs(FileHandle log, const LogNames& logs) {
  if (Settings.ArchiveName.len == 0) return;
  if (OneOfTheLogs(ResolvedName(), logs, log)) CannotAppend();
}

void OpenArchive(FileHandle log, const LogNames& logs) {
  A = Archive{};
  if (Settings.ArchiveName.len == 0) return;
  A.name = ResolvedName();
  if (OneOfTheLogs(A.name, logs, log)) CannotAppend();
  // A run that created the archive erases it when it fails: the file this
  // run has claimed must still be the one under the name.
  FileInfo claimed;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3) InUse();
    A.created = TheHost().Stat(A.name.View()).kind == FileKind::kMissing;
    if (A.created) RefuseMissingDirectory(A.name);
    const OpenMode mode = A.created ? OpenMode::kCreateExclusive : OpenMode::kReadAppendFileOnly;
    const int status = TheHost().Open(A.name.View(), mode, &A.handle);
    if (status != 0) {
      A.handle = kNoHandle;
      // Another run created it meanwhile: open it as it is.
      if (A.created && TheHost().Stat(A.name.View()).kind != FileKind::kMissing) continue;
      CannotAppend(A.name, status);
    }
    ClaimArchive(A.handle);
    claimed = TheHost().StatHandle(A.handle);
    if (claimed.kind == FileKind::kMissing) {
      // Whether the name is still ours cannot be told: a file this run
      // made goes again.
      if (A.created) TheHost().Erase(A.name.View());
      CannotAppend();
    }
    // A file this run made and another run claimed first holds that run's
    // member now: it is opened again as a file that was there.
    if (SameFile(TheHost().Stat(A.name.View()), claimed) && (!A.created || claimed.size == 0)) {
      break;
    }
    TheHost().Close(A.handle);
    A.handle = kNoHandle;
  }
  A.sizeBefore = claimed.size;
  const Ending ending = CheckedEnding(A.handle, A.sizeBefore, log);
  if (ending.cut >= 0) {
    if (TheHost().Truncate(A.handle, ending.cut) != 0 || TheHost().Sync(A.handle) != 0) {
      CannotAppend();
    }
    A.sizeBefore = ending.cut;
    SayCutOff(Settings.ArchiveName, " cut off.");
  }
  // From here a failure puts the file back as it was.
  A.state = ArchiveState::kAppending;
  if (A.created && TheHost().CopyOwnership(log, A.handle) != 0) CannotAppend();
}

void StartArchiveMember(FileHandle oldLog, FileHandle newLog) {
  if (A.state != ArchiveState::kAppending) return;
  RunRecord run;
  run.offset = static_cast<uint64_t>(A.sizeBefore);
  run.number = A.number = TheHost().Unpredictable();
  run.oldLog = TheHost().StatHandle(oldLog);
  run.newLog = TheHost().StatHandle(newLog);
  if (run.oldLog.kind == FileKind::kMissing || run.newLog.kind == FileKind::kMissing) {
    CannotAppend();
  }
  unsigned char field[kMemberField];
  MemberField(field, run);
  g_dropped = false;
  if (g_member.Begin(A.handle, field, kMemberField) != 0) CannotAppendForZlib();
}

void CheckArchive(FileHandle log, const LogNames& logs) {
  if (Settings.ArchiveName.len == 0) return;
  const CountedString name = ResolvedName();
  if (OneOfTheLogs(name, logs, log)) CannotAppend();
  if (TheHost().Stat(name.View()).kind == FileKind::kMissing) {
    RefuseMissingDirectory(name);
    return;
  }
  int64_t size = 0;
  FileHandle h = kNoHandle;
  const int opened = TheHost().Open(name.View(), OpenMode::kReadFileOnly, &h);
  if (opened != 0) CannotAppend(name, opened);
  if (TheHost().Size(h, &size) != 0) {
    TheHost().Close(h);
    CannotAppend();
  }
  const Ending ending = CheckedEnding(h, size, log);
  TheHost().Close(h);
  if (ending.cut >= 0) SayCutOff(Settings.ArchiveName, " would be cut off.");
}

LineSink* ArchiveSink() { return A.state == ArchiveState::kAppending ? &g_sink : nullptr; }

void FinishArchive() {
  if (A.state != ArchiveState::kAppending) return;
  if (!g_dropped) {
    // Nothing dropped: nothing was written, and nothing goes.
    g_member.Abandon();
    return;
  }
  int status = g_member.Finish();
  int64_t at = 0;
  if (status == 0) status = TheHost().Size(A.handle, &at);
  unsigned char mark[kEndMark];
  EndMark(mark, static_cast<uint64_t>(A.sizeBefore), static_cast<uint64_t>(at), A.number);
  if (status == 0) status = TheHost().Write(A.handle, mark, kEndMark);
  if (status == 0) status = TheHost().Sync(A.handle);
  if (status == 0 && A.created) status = TheHost().SyncDirectoryOf(A.name.View());
  if (status != 0) RuntimeFault(status, kSiteArchiveEnd);
}

void KeepArchive() {
  if (A.state != ArchiveState::kAppending) return;
  A.state = ArchiveState::kNone;
  if (g_dropped) {
    // Should this mark not be written, the next run tells by the logs.
    int64_t at = 0;
    unsigned char mark[kEndMark];
    if (TheHost().Size(A.handle, &at) == 0) {
      EndMark(mark, static_cast<uint64_t>(A.sizeBefore), static_cast<uint64_t>(at), A.number, true);
      TheHost().Write(A.handle, mark, kEndMark);
    }
  }
  TheHost().Close(A.handle);
  A.handle = kNoHandle;
}

int RestoreArchive() {
  if (A.state != ArchiveState::kAppending) return 0;
  A.state = ArchiveState::kNone;
  g_member.Abandon();
  int status = 0;
  if (!A.created) {
    status = TheHost().Truncate(A.handle, A.sizeBefore);
    if (status == 0) status = TheHost().Sync(A.handle);
  }
  TheHost().Close(A.handle);
  A.handle = kNoHandle;
  if (A.created) status = TheHost().Erase(A.name.View());
  return status;
}

}  // namespace kestravo
