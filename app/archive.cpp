#include "app/archive.h"

#include <algorithm>
#include <cstring>

#include "app/fatal_error.h"
#include "app/settings.h"
#include "runtime/console.h"
#include "runtime/gzip_member.h"
#include "runtime/io_status.h"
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
  CountedString name;
};
Archive A;
GzipMember g_member;

class ArchivingSink final : public LineSink {
 public:
  ArchivingSink() : LineSink(true) {}
  void Keep(const unsigned char*, size_t) override {}
  void Drop(const unsigned char* line, uint32_t size, DropReason) override {
    const int status = g_member.Add(line, size);
    if (status != 0) RuntimeFault(status, kSiteArchive);
  }
};
ArchivingSink g_sink;

// Each run's member tells in its header's extra field where it begins, and
// after it an empty member, the end mark, tells where the member it ends
// began. An archive that does not end in an end mark ends in the unfinished
// member of a run killed before its swap (the lines of which are still in
// the log): the next run finds that member by the offset it holds of
// itself, and cuts it off, so that no member after it is lost to zcat.
constexpr uint32_t kHeaderField = 12;  // 'K' 'V', length 8, the member's offset
constexpr uint32_t kEndMark = 34;
constexpr unsigned char kMemberTag[2] = {'K', 'V'}, kEndTag[2] = {'K', 'E'};
// How far back from the end an unfinished member is looked for: more than
// a run's dropped lines take, compressed.
constexpr int64_t kSearchBack = int64_t{64} << 20;

void PutOffset(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t OffsetAt(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// The header's extra field of a member that begins at `offset`.
void MemberField(unsigned char (&field)[kHeaderField], uint64_t offset) {
  field[0] = kMemberTag[0];
  field[1] = kMemberTag[1];
  field[2] = 8;
  field[3] = 0;
  PutOffset(field + 4, offset);
}

// An empty gzip member whose extra field holds `offset`.
void EndMark(unsigned char (&mark)[kEndMark], uint64_t offset) {
  const unsigned char head[] = {0x1f, 0x8b,         8, 4,          0,          0, 0, 0, 0,
                                0xff, kHeaderField, 0, kEndTag[0], kEndTag[1], 8, 0};
  std::memcpy(mark, head, sizeof head);
  PutOffset(mark + sizeof head, offset);
  const unsigned char empty[] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // no data, CRC and size 0
  std::memcpy(mark + sizeof head + 8, empty, sizeof empty);
}

bool ReadWhole(FileHandle h, int64_t at, unsigned char* into, size_t size) {
  size_t got = 0;
  return TheHost().ReadAt(h, at, into, size, &got) == 0 && got == size;
}

bool EndsInEndMark(FileHandle h, int64_t size) {
  unsigned char tail[kEndMark], mark[kEndMark];
  if (size < kEndMark || !ReadWhole(h, size - kEndMark, tail, kEndMark)) return false;
  const uint64_t begun = OffsetAt(tail + 16);
  EndMark(mark, begun);
  return std::memcmp(tail, mark, kEndMark) == 0 && begun < static_cast<uint64_t>(size);
}

// How a member of a run begins: gzip's header with an extra field (time,
// flags and system any, -1), then the run's field; its offset follows.
constexpr int kMemberHead[16] = {
    0x1f, 0x8b, 8, 4, -1, -1, -1, -1, -1, -1, kHeaderField, 0, kMemberTag[0], kMemberTag[1], 8, 0};
constexpr size_t kMemberHeadLength = sizeof kMemberHead / sizeof kMemberHead[0] + 8;

// Whether the `n` bytes at `p` are how a member of a run begins, as far as
// they go.
bool BeginsAsAMember(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n && i < 16; ++i) {
    if (kMemberHead[i] >= 0 && p[i] != kMemberHead[i]) return false;
  }
  return true;
}

// Whether a member of a run begins at `at` of the `n` bytes at `p`, which
// lie at `offset` of the file: its header, with the field that holds that
// very offset.
bool MemberBeginsAt(const unsigned char* p, size_t n, size_t at, int64_t offset) {
  return at + kMemberHeadLength <= n && BeginsAsAMember(p + at, 16) &&
         OffsetAt(p + at + 16) == static_cast<uint64_t>(offset) + at;
}

// Whether the `n` bytes at `p`, fewer than a member's header of a run
// takes (a whole one would have been found), are the start of one.
bool MemberHeaderBegins(const unsigned char* p, size_t n) {
  return n > 0 && n < kMemberHeadLength && BeginsAsAMember(p, n);
}

// Whether an end mark begins at `at` of the `n` bytes at `p`.
bool EndMarkAt(const unsigned char* p, size_t n, size_t at) {
  if (at + kEndMark > n) return false;
  unsigned char mark[kEndMark];
  EndMark(mark, OffsetAt(p + at + 16));
  return std::memcmp(p + at, mark, kEndMark) == 0;
}

// Where what a run left whole ends, looked for back from the end: the start
// of the last member of a run (unfinished, as no end mark follows it), or
// the end of the last end mark (what follows it is the start of a member);
// -1 when neither is found.
int64_t LastWholeEnd(FileHandle h, int64_t size) {
  constexpr int64_t kOverlap = kEndMark;  // a header or mark cut by a chunk's end
  constexpr int64_t kChunk = int64_t{64} * 1024;
  static unsigned char chunk[kChunk + kOverlap];
  const int64_t floor = size > kSearchBack ? size - kSearchBack : 0;
  for (int64_t end = size; end > floor;) {
    const int64_t from = end - kChunk > floor ? end - kChunk : floor;
    const auto n = static_cast<size_t>(std::min<int64_t>(end + kOverlap, size) - from);
    if (!ReadWhole(h, from, chunk, n)) return -1;
    for (size_t at = n; at-- > 0;) {
      if (MemberBeginsAt(chunk, n, at, from)) return from + static_cast<int64_t>(at);
      if (EndMarkAt(chunk, n, at)) {
        // After a run's end mark: the first bytes of a member of a run, or
        // what another program wrote, which stays.
        const size_t after = at + kEndMark;
        return MemberHeaderBegins(chunk + after, n - after) ? from + static_cast<int64_t>(after)
                                                            : -1;
      }
    }
    end = from;
  }
  return -1;
}

// Where an earlier run's unfinished member begins, or -1 when the archive
// ends as a run leaves it (or as no run of ours wrote it).
int64_t UnfinishedMember(FileHandle h, int64_t size) {
  if (EndsInEndMark(h, size)) return -1;
  return LastWholeEnd(h, size);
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

[[noreturn]] void CannotAppend() {
  FatalErrorNaming("cannot append to archive file ", Settings.ArchiveName.View());
}

// Right after the host call that failed with `status`: the system's reason.
[[noreturn]] void CannotAppend(const CountedString& name, int status) {
  FatalErrorNaming("cannot append to archive file ", Settings.ArchiveName.View(), {},
                   SystemRefusal(name.View(), status).View());
}

[[noreturn]] void NotGzip() {
  FatalErrorNaming("archive file ", Settings.ArchiveName.View(), " is not a gzip file");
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

// Where the archive really lies, by the rule the log's name is followed by.
CountedString ResolvedName() {
  char resolved[kMaxStr];
  size_t n = 0;
  const int status =
      TheHost().ResolveLinks(Settings.ArchiveName.View(), resolved, sizeof resolved, &n);
  if (status != 0) CannotAppend(Settings.ArchiveName, status);
  if (n > sizeof resolved) {
    CannotAppend();
  }
  return Str(std::string_view(resolved, n));
}

// Whether `name` is one the run gives the log's files: an archive there
// would be lost.
bool NameOfTheLogs(const CountedString& name, const LogNames& logs) {
  for (std::string_view taken : {logs.log, logs.backup, logs.temp}) {
    if (SameNameCaseBlind(name.View(), taken)) return true;
  }
  return false;
}

// An archive that holds data must begin as a gzip file does; an empty one
// is an archive of no runs yet.
bool HoldsGzip(FileHandle h, int64_t size) {
  if (size == 0) return true;
  unsigned char magic[2] = {};
  size_t got = 0;
  return size >= 2 && TheHost().Read(h, magic, 2, &got) == 0 && got == 2 && magic[0] == 0x1f &&
         magic[1] == 0x8b;
}

// Opens the existing archive with `mode` and gives its size; refused when it
// is no gzip file.
FileHandle OpenExisting(const CountedString& name, OpenMode mode, int64_t& size) {
  FileHandle h = kNoHandle;
  const int status = TheHost().Open(name.View(), mode, &h);
  if (status != 0) CannotAppend(name, status);
  if (TheHost().Size(h, &size) != 0 || !HoldsGzip(h, size)) {
    TheHost().Close(h);
    if (size > 0) NotGzip();
    CannotAppend();
  }
  return h;
}

}  // namespace

void ForgetArchive() {
  g_member.Abandon();
  A = Archive{};
}

void OpenArchive(FileHandle log, const LogNames& logs) {
  A = Archive{};
  if (Settings.ArchiveName.len == 0) return;
  A.name = ResolvedName();
  if (TheHost().Stat(A.name.View()).kind == FileKind::kMissing) {
    if (NameOfTheLogs(A.name, logs)) CannotAppend();
    RefuseMissingDirectory(A.name);
    const int status = TheHost().Open(A.name.View(), OpenMode::kCreateExclusive, &A.handle);
    if (status != 0) CannotAppend(A.name, status);
    A.created = true;
  } else {
    A.handle = OpenExisting(A.name, OpenMode::kReadAppendFileOnly, A.sizeBefore);
    if (NameOfTheLogs(A.name, logs)) {
      TheHost().Close(A.handle);
      CannotAppend();
    }
    const int64_t unfinished = UnfinishedMember(A.handle, A.sizeBefore);
    if (unfinished >= 0) {
      if (TheHost().Truncate(A.handle, unfinished) != 0 || TheHost().Sync(A.handle) != 0) {
        TheHost().Close(A.handle);
        CannotAppend();
      }
      A.sizeBefore = unfinished;
      SayCutOff(Settings.ArchiveName, " cut off.");
    }
  }
  // From here a failure puts the file back as it was.
  A.state = ArchiveState::kAppending;
  if (A.created && TheHost().CopyOwnership(log, A.handle) != 0) CannotAppend();
  unsigned char field[kHeaderField];
  MemberField(field, static_cast<uint64_t>(A.sizeBefore));
  if (g_member.Begin(A.handle, field, kHeaderField) != 0) CannotAppend();
}

void CheckArchive(const LogNames& logs) {
  if (Settings.ArchiveName.len == 0) return;
  const CountedString name = ResolvedName();
  if (TheHost().Stat(name.View()).kind == FileKind::kMissing) {
    if (NameOfTheLogs(name, logs)) CannotAppend();
    RefuseMissingDirectory(name);
    return;
  }
  int64_t size = 0;
  const FileHandle h = OpenExisting(name, OpenMode::kReadFileOnly, size);
  const bool taken = NameOfTheLogs(name, logs);
  const bool unfinished = !taken && UnfinishedMember(h, size) >= 0;
  TheHost().Close(h);
  if (taken) CannotAppend();
  if (unfinished) SayCutOff(Settings.ArchiveName, " would be cut off.");
}

LineSink* ArchiveSink() { return A.state == ArchiveState::kAppending ? &g_sink : nullptr; }

void FinishArchive() {
  if (A.state != ArchiveState::kAppending) return;
  int status = g_member.Finish();
  unsigned char mark[kEndMark];
  EndMark(mark, static_cast<uint64_t>(A.sizeBefore));
  if (status == 0) status = TheHost().Write(A.handle, mark, kEndMark);
  if (status == 0) status = TheHost().Sync(A.handle);
  if (status == 0 && A.created) status = TheHost().SyncDirectoryOf(A.name.View());
  if (status != 0) RuntimeFault(status, kSiteArchiveEnd);
}

void KeepArchive() {
  if (A.state != ArchiveState::kAppending) return;
  A.state = ArchiveState::kNone;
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
