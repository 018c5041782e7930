#include "app/archive.h"

#include "app/fatal_error.h"
#include "app/settings.h"
#include "runtime/gzip_member.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

constexpr FaultSite kSiteArchive = Site(0x0008, 0x0010);
constexpr FaultSite kSiteArchiveEnd = Site(0x0008, 0x0020);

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

[[noreturn]] void CannotAppend() {
  FatalErrorNaming("cannot append to archive file ", Settings.ArchiveName.View());
}

[[noreturn]] void NotGzip() {
  FatalErrorNaming("archive file ", Settings.ArchiveName.View(), " is not a gzip file");
}

// Where the archive really lies, by the rule the log's name is followed by.
CountedString ResolvedName() {
  char resolved[kMaxStr];
  size_t n = 0;
  if (TheHost().ResolveLinks(Settings.ArchiveName.View(), resolved, sizeof resolved, &n) != 0 ||
      n > sizeof resolved) {
    CannotAppend();
  }
  return Str(std::string_view(resolved, n));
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
  if (TheHost().Open(name.View(), mode, &h) != 0) CannotAppend();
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

void OpenArchive(FileHandle log) {
  A = Archive{};
  if (Settings.ArchiveName.len == 0) return;
  A.name = ResolvedName();
  if (TheHost().Stat(A.name.View()).kind == FileKind::kMissing) {
    if (TheHost().Open(A.name.View(), OpenMode::kCreateExclusive, &A.handle) != 0) CannotAppend();
    A.created = true;
  } else {
    A.handle = OpenExisting(A.name, OpenMode::kReadAppendFileOnly, A.sizeBefore);
  }
  // From here a failure puts the file back as it was.
  A.state = ArchiveState::kAppending;
  if (A.created && TheHost().CopyOwnership(log, A.handle) != 0) CannotAppend();
  if (g_member.Begin(A.handle) != 0) CannotAppend();
}

void CheckArchive() {
  if (Settings.ArchiveName.len == 0) return;
  const CountedString name = ResolvedName();
  if (TheHost().Stat(name.View()).kind == FileKind::kMissing) return;
  int64_t size = 0;
  TheHost().Close(OpenExisting(name, OpenMode::kReadFileOnly, size));
}

LineSink* ArchiveSink() { return A.state == ArchiveState::kAppending ? &g_sink : nullptr; }

void FinishArchive() {
  if (A.state != ArchiveState::kAppending) return;
  int status = g_member.Finish();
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

bool ArchiveNamed(std::string_view name) {
  return A.name.len != 0 && SameNameCaseBlind(A.name.View(), name);
}

}  // namespace kestravo
