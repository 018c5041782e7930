#include "app/archive.h"

#include "app/archive_format.h"
#include "app/plain_words.h"
#include "runtime/console.h"
#include "runtime/interrupts.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"

namespace kestravo {

namespace {

constexpr FaultSite kSiteArchive = Site(0x0008, 0x0010);
constexpr FaultSite kSiteArchiveEnd = Site(0x0008, 0x0020);
constexpr FaultSite kSiteArchiveSay = Site(0x0008, 0x0030);

// How long a second run waits for the archive: pauses of this length.
constexpr int kPauseMs = 100;
constexpr int kPausesForTheArchive = 300;

constexpr std::string_view kCannotAppend = "cannot append to archive file ";

Outcome CannotAppend(const CountedString& named, std::string_view reason = {}) {
  return Outcome::FatalNaming(kCannotAppend, named.View(), {}, reason);
}

// Right after a member could not be begun or read: where zlib was refused
// memory, that is the reason, and the archive is left as it was.
Outcome CannotAppendForZlib(const CountedString& named) {
  const size_t asked = GzipMember::MemoryRefused();
  if (asked == 0) return CannotAppend(named);
  return CannotAppend(named, PlainWords()
                                 .Add("zlib could not have the ")
                                 .Add(IntToText(static_cast<int64_t>(asked)).View())
                                 .Add(" bytes of memory it asked for.")
                                 .View());
}

// Right after the host call that failed with `status`: the system's reason.
Outcome CannotAppend(const CountedString& named, const CountedString& name, int status) {
  return CannotAppend(named, SystemRefusal(name.View(), status).View());
}

// A missing archive is created: its directory must be there. Looked at
// before, so that a dry run refuses as the run does, in the same words.
Outcome RefuseMissingDirectory(const CountedString& named, const CountedString& name) {
  const size_t last = LastComponentStart(name.View());
  if (last == 0 || TheHost().Stat(name.View().substr(0, last)).kind == FileKind::kDirectory) {
    return Outcome::Success();
  }
  return CannotAppend(named, PlainWords()
                                 .Quote(name.View())
                                 .Add(": there is no directory ")
                                 .Quote(name.View().substr(0, last))
                                 .Add(" to create it in.")
                                 .View());
}
// Where the archive really lies, by the rule the log's name is followed by.
Outcome ResolvedName(const CountedString& named, CountedString& name) {
  char resolved[kMaxStr];
  size_t n = 0;
  const int status = TheHost().ResolveLinks(named.View(), resolved, sizeof resolved, &n);
  if (status != 0) return CannotAppend(named, named, status);
  if (n > sizeof resolved) return CannotAppend(named);
  name = Str(std::string_view(resolved, n));
  return Outcome::Success();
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

// The archive where it really lies, refused when it is one of the log's
// files.
Outcome ArchiveApart(const CountedString& named, FileHandle log, const LogNames& logs,
                     CountedString& name) {
  if (Outcome o = ResolvedName(named, name); !o.Ok()) return o;
  if (OneOfTheLogs(name, logs, log)) return CannotAppend(named);
  return Outcome::Success();
}

// An archive that holds data must begin as a gzip file does; an empty one
// is an archive of no runs yet.
bool HoldsGzip(FileHandle h, int64_t size) {
  if (size == 0) return true;
  unsigned char magic[2] = {};
  size_t got = 0;
  return size >= 2 && TheHost().ReadAt(h, 0, magic, 2, &got) == 0 && got == 2 && magic[0] == 0x1f &&
         magic[1] == 0x8b;
}

// What the archive of `size` bytes open as `h` ends in; refused, untouched,
// when it is no gzip file or does not end on a whole member.
Outcome CheckedEnding(const CountedString& named, FileHandle h, int64_t size, FileHandle log,
                      Ending& ending) {
  if (!HoldsGzip(h, size))
    return Outcome::FatalNaming("archive file ", named.View(), " is not a gzip file");
  ending = EndingOf(h, size, log);
  if (ending.unread) return CannotAppendForZlib(named);
  if (ending.garbage) {
    return Outcome::FatalNaming("archive file ", named.View(),
                                " does not end in a whole gzip member");
  }
  return Outcome::Success();
}

Outcome InUse(const CountedString& named) {
  return Outcome::FatalNaming("archive file ", named.View(), " is in use by another run");
}

Outcome SayCutOff(const CountedString& named, std::string_view how) {
  ConsoleWriteAsIs(PlainWords()
                       .Add("Unfinished member of an earlier run in archive ")
                       .Quote(named.View())
                       .Add(how)
                       .View());
  WriteEol(Console);
  return ConsoleOutcome(kSiteArchiveSay);
}

// Claims the archive against other runs, waiting a while for one that has
// it; refused when it does not let go.
Outcome ClaimArchive(const CountedString& named, FileHandle h) {
  for (int pause = 0; TheHost().LockFile(h) != 0; ++pause) {
    if (pause == kPausesForTheArchive) return InUse(named);
    if (InterruptPending()) return Outcome::Interrupted();
    TheHost().Pause(kPauseMs);
  }
  return Outcome::Success();
}

// Opens the archive, creating it when it is missing, and claims it: the
// file claimed must still be the one under the name, as a run that created
// it erases it when it fails. What the claimed file is.
Outcome OpenAndClaim(Archive& a, const CountedString& named, FileInfo& claimed) {
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3) return InUse(named);
    a.created = TheHost().Stat(a.name.View()).kind == FileKind::kMissing;
    if (a.created) {
      if (Outcome o = RefuseMissingDirectory(named, a.name); !o.Ok()) return o;
    }
    const OpenMode mode = a.created ? OpenMode::kCreateExclusive : OpenMode::kReadAppendFileOnly;
    const int status = TheHost().Open(a.name.View(), mode, &a.handle);
    if (status != 0) {
      a.handle = kNoHandle;
      // Another run created it meanwhile: open it as it is.
      if (a.created && TheHost().Stat(a.name.View()).kind != FileKind::kMissing) continue;
      return CannotAppend(named, a.name, status);
    }
    if (Outcome o = ClaimArchive(named, a.handle); !o.Ok()) return o;
    claimed = TheHost().StatHandle(a.handle);
    if (claimed.kind == FileKind::kMissing) {
      // Whether the name is still ours cannot be told: a file this run
      // made goes again.
      if (a.created) TheHost().Erase(a.name.View());
      return CannotAppend(named);
    }
    // A file this run made and another run claimed first holds that run's
    // member now: it is opened again as a file that was there.
    if (SameFile(TheHost().Stat(a.name.View()), claimed) && (!a.created || claimed.size == 0)) {
      return Outcome::Success();
    }
    TheHost().Close(a.handle);
    a.handle = kNoHandle;
  }
}

}  // namespace

void ArchivingSink::DropMore(const unsigned char* bytes, size_t size) {
  if (Failure().status != 0) return;
  archive_.dropped = true;
  const int status = archive_.member.Add(bytes, size);
  if (status != 0) Fail(status, kSiteArchive);
}

// The member is never kept now: it takes no more.
void ArchivingSink::Stop() { Fail(kIoInterrupted, kSiteArchive); }

Outcome RefuseArchiveAmongTheLogs(const CountedString& named, FileHandle log,
                                  const LogNames& logs) {
  if (named.len == 0) return Outcome::Success();
  CountedString name;
  return ArchiveApart(named, log, logs, name);
}

Outcome OpenArchive(Archive& a, const CountedString& named, FileHandle log, const LogNames& logs) {
  if (named.len == 0) return Outcome::Success();
  if (Outcome o = ArchiveApart(named, log, logs, a.name); !o.Ok()) return o;
  FileInfo claimed;
  if (Outcome o = OpenAndClaim(a, named, claimed); !o.Ok()) return o;
  a.sizeBefore = claimed.size;
  Ending ending;
  if (Outcome o = CheckedEnding(named, a.handle, a.sizeBefore, log, ending); !o.Ok()) return o;
  if (ending.cut >= 0) {
    if (TheHost().Truncate(a.handle, ending.cut) != 0 || TheHost().Sync(a.handle) != 0) {
      return CannotAppend(named);
    }
    a.sizeBefore = ending.cut;
    if (Outcome o = SayCutOff(named, " cut off."); !o.Ok()) return o;
  }
  // From here a failure puts the file back as it was.
  a.state = ArchiveState::kAppending;
  if (a.created && TheHost().CopyOwnership(log, a.handle) != 0) return CannotAppend(named);
  return Outcome::Success();
}

Outcome StartArchiveMember(Archive& a, const CountedString& named, FileHandle oldLog,
                           FileHandle newLog) {
  if (a.state != ArchiveState::kAppending) return Outcome::Success();
  RunRecord run;
  run.offset = static_cast<uint64_t>(a.sizeBefore);
  run.number = a.number = TheHost().Unpredictable();
  run.oldLog = TheHost().StatHandle(oldLog);
  run.newLog = TheHost().StatHandle(newLog);
  if (run.oldLog.kind == FileKind::kMissing || run.newLog.kind == FileKind::kMissing) {
    return CannotAppend(named);
  }
  unsigned char field[kMemberField];
  MemberField(field, run);
  a.dropped = false;
  if (a.member.Begin(a.handle, field, kMemberField) != 0) return CannotAppendForZlib(named);
  return Outcome::Success();
}

Outcome CheckArchive(const CountedString& named, FileHandle log, const LogNames& logs) {
  if (named.len == 0) return Outcome::Success();
  CountedString name;
  if (Outcome o = ArchiveApart(named, log, logs, name); !o.Ok()) return o;
  if (TheHost().Stat(name.View()).kind == FileKind::kMissing) {
    return RefuseMissingDirectory(named, name);
  }
  int64_t size = 0;
  FileHandle h = kNoHandle;
  const int opened = TheHost().Open(name.View(), OpenMode::kReadFileOnly, &h);
  if (opened != 0) return CannotAppend(named, name, opened);
  if (TheHost().Size(h, &size) != 0) {
    TheHost().Close(h);
    return CannotAppend(named);
  }
  Ending ending;
  const Outcome checked = CheckedEnding(named, h, size, log, ending);
  TheHost().Close(h);
  if (!checked.Ok()) return checked;
  if (ending.cut >= 0) return SayCutOff(named, " would be cut off.");
  return Outcome::Success();
}

LineSink* ArchiveSink(Archive& a) {
  return a.state == ArchiveState::kAppending ? &a.sink : nullptr;
}

Outcome FinishArchive(Archive& a) {
  if (a.state != ArchiveState::kAppending) return Outcome::Success();
  if (!a.dropped) {
    // Nothing dropped: nothing was written, and nothing goes.
    a.member.Abandon();
    return Outcome::Success();
  }
  int status = a.member.Finish();
  int64_t at = 0;
  if (status == 0) status = TheHost().Size(a.handle, &at);
  unsigned char mark[kEndMark];
  EndMark(mark, static_cast<uint64_t>(a.sizeBefore), static_cast<uint64_t>(at), a.number);
  if (status == 0) status = TheHost().Write(a.handle, mark, kEndMark);
  if (status == 0) status = TheHost().Sync(a.handle);
  if (status == 0 && a.created) status = TheHost().SyncDirectoryOf(a.name.View());
  return status == 0 ? Outcome::Success() : Outcome::Fault(status, kSiteArchiveEnd);
}

void KeepArchive(Archive& a) {
  if (a.state != ArchiveState::kAppending) return;
  a.state = ArchiveState::kNone;
  if (a.dropped) {
    // Should this mark not be written, the next run tells by the logs.
    int64_t at = 0;
    unsigned char mark[kEndMark];
    if (TheHost().Size(a.handle, &at) == 0) {
      EndMark(mark, static_cast<uint64_t>(a.sizeBefore), static_cast<uint64_t>(at), a.number, true);
      TheHost().Write(a.handle, mark, kEndMark);
    }
  }
  TheHost().Close(a.handle);
  a.handle = kNoHandle;
}

int RestoreArchive(Archive& a) {
  if (a.state != ArchiveState::kAppending) return 0;
  a.state = ArchiveState::kNone;
  a.member.Abandon();
  int status = 0;
  if (!a.created) {
    status = TheHost().Truncate(a.handle, a.sizeBefore);
    if (status == 0) status = TheHost().Sync(a.handle);
  }
  TheHost().Close(a.handle);
  a.handle = kNoHandle;
  if (a.created) status = TheHost().Erase(a.name.View());
  return status;
}

}  // namespace kestravo
