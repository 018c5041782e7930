#include "app/log_replacement.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "app/archive.h"
#include "app/dos_names.h"
#include "app/fatal_error.h"
#include "app/log_sinks.h"
#include "app/settings.h"
#include "runtime/console.h"
#include "runtime/file_access.h"
#include "runtime/host.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"
#include "runtime/termination.h"

namespace kestravo {

TextFile InLog;
TextFile OutLog;
LineSource LogSource;
int64_t SizeBefore = 0;
int64_t SizeAfter = 0;

namespace {

constexpr uint16_t kModule = 0x0007;
constexpr FaultSite kSiteSizeBefore = Site(kModule, 0x0030);
constexpr FaultSite kSiteOwnership = Site(kModule, 0x0033);
constexpr FaultSite kSiteCommitOut = Site(kModule, 0x0050);
constexpr FaultSite kSiteCloseIn = Site(kModule, 0x0051);
constexpr FaultSite kSiteCloseOut = Site(kModule, 0x0052);
constexpr FaultSite kSiteCommitDir = Site(kModule, 0x0053);
constexpr FaultSite kSiteEraseBackup = Site(kModule, 0x0054);
constexpr FaultSite kSiteLateLines = Site(kModule, 0x0055);
constexpr FaultSite kSiteMention = Site(kModule, 0x0056);
constexpr FaultSite kSiteBackupHeld = Site(kModule, 0x0057);

// Rounds of carrying late lines, each ended by a sync: a writer that never
// pauses gets this many, then the old log is held from writers for the
// last.
constexpr int kCarryRounds = 4;
// Holds of the old log taken again for a program that came to write it.
constexpr int kHolds = 3;

struct Replacement {
  LogState state = LogState::kUntouched;
  CountedString backupName;
  CountedString tempName;
  FileInfo oldLog;                       // the log as opened: the one file this run reads
  FileInfo newLog;                       // the new log as created
  bool newHeld = false;                  // openers of the new log wait until the carry is done
  bool oldHeld = false;                  // writers of the old log wait until it is erased
  Sharing oldKept = Sharing::kNoWriter;  // a writer kept the old log open to the end
  Writer keeper;                         // which, where it was seen
};
Replacement R;

const CountedString& LogName() { return Settings.LogName; }

CountedString Quoted(const CountedString& name) {
  return StrConcat(StrConcat(StrOfChar('"'), name), StrOfChar('"'));
}

CountedString AccessDenied(const CountedString& name) {
  return StrConcat(Str("access denied to T-Mail log file "), Quoted(name));
}

CountedString CannotRename() {
  return StrConcat(Str("cannot rename T-Mail log file "), Quoted(LogName()));
}

constexpr std::string_view kCannotCreate = "cannot creating temporary file";

// The temporary file (or the backup on its way) cannot be made: the
// message stays as it is, the reason names the file.
[[noreturn]] void CannotCreate(const PlainWords& reason) {
  FatalErrorBecause(kCannotCreate, reason.View());
}

[[noreturn]] void CannotCreate(const CountedString& name, std::string_view words) {
  CannotCreate(PlainWords().Quote(name.View()).Add(words));
}

// What to do when the log cannot be opened: which is why.
std::string_view AdviceOnOpening(int status) {
  if (status == kIoFileNotFound || status == kIoPathNotFound) {
    return "name the log, or its directory ending in \"/\", as the first argument";
  }
  return {};
}

[[noreturn]] void LogRefused(std::string_view words) {
  FatalErrorBecause(AccessDenied(LogName()).View(),
                    PlainWords().Quote(LogName().View()).Add(words).View());
}

[[noreturn]] void BackupExists(const CountedString& name) {
  FatalError(StrConcat(StrConcat(Str("backup file "), Quoted(name)), Str(" already exists")));
}

bool HoldsData(const FileInfo& file) { return file.kind == FileKind::kRegular && file.size > 0; }

void CloseIfOpen(TextFile& f) {
  if (f.mode != FileMode::kClosed) CloseText(f);
  TakeIoStatus();
}

void RestoreHook() { RestoreLog(); }

// What each state promises of the two files, checked in the debug and
// sanitizer builds as the replacement enters it.
void EnterState(LogState state) {
  R.state = state;
  switch (state) {
    case LogState::kUntouched:
    case LogState::kOldLogAside: assert(OutLog.mode == FileMode::kClosed); break;
    case LogState::kAside:
    case LogState::kSwapped: {
      assert(InLog.mode == FileMode::kReading && OutLog.mode == FileMode::kWriting);
      // A look that fails says nothing; the steps that need it check.
      [[maybe_unused]] const FileInfo open = TheHost().StatHandle(InLog.handle);
      assert(open.kind == FileKind::kMissing || SameFile(open, R.oldLog));
      break;
    }
    case LogState::kReplaced:
      assert(InLog.mode == FileMode::kClosed && OutLog.mode == FileMode::kClosed);
      break;
  }
}

// ---------------------------------------------------------------------------
// Untouched: find the log, open it once, and make sure it can be replaced.

// A link is rewritten where its target lies, so the backup and the new log
// stand beside the target and the link itself stays in place. A link the
// host does not trust is not followed: it could point the run at a file
// that is not a log at all.
void ResolveLogLink() {
  char resolved[kMaxStr];
  size_t n = 0;
  const int status = TheHost().ResolveLinks(LogName().View(), resolved, sizeof resolved, &n);
  if (status != 0) {
    FatalErrorBecause(AccessDenied(LogName()).View(),
                      SystemRefusal(LogName().View(), status, AdviceOnOpening(status)).View());
  }
  if (n > sizeof resolved) LogNameTooLong();  // cut, it would name another file
  Settings.LogName = Str(std::string_view(resolved, n));
}

// The log is opened once, as a regular file and not through a link that
// may have been put in its place since it was resolved; every later step
// reads it through this descriptor.
void OpenOldLog(bool claim) {
  if (TheHost().Stat(LogName().View()).kind == FileKind::kMissing) {
    // An older run killed between its rename and creating the new log
    // left the only copy of the log under the backup name: say where it is.
    const BackupOnDisk leftover = FindBackupCaseBlind(R.backupName);
    if (leftover.several || HoldsData(TheHost().Stat(leftover.name.View()))) {
      BackupExists(leftover.name);
    }
  }
  BindName(InLog, LogName());
  int status = OpenTextFileOnly(InLog);
  if (status != 0) {
    FatalErrorBecause(AccessDenied(LogName()).View(),
                      SystemRefusal(LogName().View(), status, AdviceOnOpening(status)).View());
  }
  R.oldLog = TheHost().StatHandle(InLog.handle);
  if (R.oldLog.kind != FileKind::kRegular) LogRefused(" is not a regular file.");
  // Another run at work on the same log holds it: as a file shared under
  // DOS, it cannot be had.
  if (claim && TheHost().LockFile(InLog.handle) != 0) {
    LogRefused(" is held by another run of kestravo; run again when it has ended.");
  }
  status = TheHost().Size(InLog.handle, &SizeBefore);
  if (status != 0) RuntimeFault(status, kSiteSizeBefore);
  // The pass reads the log as it is now. A line the mailer is writing at
  // the end meanwhile would be cut where the pass met the end; what it adds
  // from here on is carried after the swap, whole lines at a time.
  LogSource.Start(InLog.handle, static_cast<uint64_t>(SizeBefore));
}

// The new log is the user's who runs the program, unless the host can give
// it the old log's owner and group: a mailer that runs as the old log's
// owner could then no longer write the log. Refused before anything is
// created or erased.
void RefuseLostOwner() {
  const OwnerCheck check = TheHost().CheckOwnerKept(InLog.handle);
  if (check.kept) return;
  const std::string_view owner(check.owner), group(check.group);
  PlainWords message;
  message.Add("T-Mail log file ").Quote(LogName().View()).Add(" belongs to ").Add(owner);
  PlainWords reason;
  if (check.ownerLost) {
    reason.Add("the new log would not be ").Add(owner).Add("'s: run kestravo as ").Add(owner);
    reason.Add(" or as root.");
  } else {
    message.Add(":").Add(group);
    reason.Add("the new log would not be in the group ").Add(group).Add(": run kestravo as root,");
    reason.Add(" or as ").Add(owner).Add(" in the group ").Add(group).Add(".");
  }
  FatalErrorBecause(message.View(), reason.View());
}

// A leftover backup that holds data may be the only copy of a log from a
// run that was killed: it is never emptied. The backup is looked for in any
// letter case, as a DOS disk would find it. The name of a leftover to erase
// before the run can go on, or an empty name.
CountedString BackupToClear() {
  if (SameNameCaseBlind(R.backupName.View(), LogName().View())) {
    CannotCreate(LogName(), " would be its own backup; give the log another name.");
  }
  const BackupOnDisk leftover = FindBackupCaseBlind(R.backupName);
  if (leftover.several) BackupExists(R.backupName);
  const FileInfo backup = TheHost().Stat(leftover.name.View());
  if (backup.kind == FileKind::kMissing) return CountedString{};
  if (SameFile(R.oldLog, backup)) {
    // A run killed between linking the backup name and renaming the new
    // log over the log's name leaves the log under both names; a third
    // name is not one of ours.
    if (backup.links != 2) {
      CannotCreate(leftover.name, " is one more name of the log, not one kestravo left.");
    }
  } else {
    if (HoldsData(backup)) BackupExists(leftover.name);
    if (backup.kind != FileKind::kRegular) {
      // A directory or a device under the very name cannot be made a
      // backup; in another spelling it is not in the way.
      if (leftover.name.View() == R.backupName.View()) {
        CannotCreate(leftover.name, backup.kind == FileKind::kDirectory
                                        ? " is a directory; move it out of the way."
                                        : " is not a regular file; move it out of the way.");
      }
      return CountedString{};
    }
  }
  return leftover.name;
}

// A file under the temporary name is always a new log a killed run did not
// finish: it goes, and the run does the job.
CountedString TemporaryToClear() {
  if (SameNameCaseBlind(R.tempName.View(), LogName().View())) {
    CannotCreate(LogName(), " has the temporary file's name; give the log another name.");
  }
  const BackupOnDisk leftover = FindBackupCaseBlind(R.tempName);
  if (leftover.several) {
    CannotCreate(R.tempName, " is there in more than one spelling; erase them.");
  }
  const FileInfo temp = TheHost().Stat(leftover.name.View());
  if (temp.kind == FileKind::kMissing) return CountedString{};
  if (temp.kind == FileKind::kDirectory) {
    CannotCreate(leftover.name, " is a directory; move it out of the way.");
  }
  if (temp.kind != FileKind::kRegular) {
    CannotCreate(leftover.name, " is not a regular file; move it out of the way.");
  }
  if (SameFile(temp, R.oldLog)) CannotCreate(leftover.name, " is one more name of the log.");
  return leftover.name;
}

constexpr std::string_view kDirectoryAdvice =
    "the user who runs kestravo must be able to create and erase files in the log's directory";

void Clear(const CountedString& name) {
  if (name.len == 0) return;
  const int status = TheHost().Erase(name.View());
  if (status != 0) CannotCreate(SystemRefusal(name.View(), status, kDirectoryAdvice));
}

// What a dry run says of a leftover a run would erase.
void MentionLeftover(const CountedString& name, std::string_view what) {
  if (name.len == 0) return;
  ConsoleWriteAsIs(PlainWords().Add(what).Quote(name.View()).Add(" would be erased.").View());
  WriteEol(Console);
  IoCheck(kSiteMention);
}

// Who has a file open for writing, in words: "process 1234 (tmail)", or a
// process the host could not see.
PlainWords& AddWriter(PlainWords& words, const Writer& who) {
  if (who.process == 0) return words.Add("a process this run cannot see");
  words.Add("process ").Add(IntToText(who.process).View());
  if (who.program[0] != '\0') words.Add(" (").Add(who.program).Add(")");
  return words;
}

// The old log is erased at the end of the run: a program that still has it
// open for writing would go on writing into a file that no longer exists.
// Such a log is refused as a shared file is under DOS or Windows, and so is
// one that a writer the host cannot see has open. Readers, whoever they
// are, are no reason to refuse.
void RefuseLogOpenForWriting() {
  Writer who;
  const Sharing sharing = TheHost().SharingOf(InLog.handle, &who);
  if (sharing != Sharing::kWriter && sharing != Sharing::kBusyUnseen) return;
  PlainWords message;
  message.Add("cannot rename T-Mail log file ").Quote(LogName().View());
  PlainWords reason;
  AddWriter(reason.Quote(LogName().View()).Add(" is open for writing by "), who);
  FatalErrorBecause(message.View(), reason.View());
}

// ---------------------------------------------------------------------------
// Aside: the new log under the temporary name; the log is not touched.

// Created exclusively and private, it gets the old log's owner, group,
// attributes and mode before its first line; a second run that opens it
// once it has the log's name finds it claimed.
void CreateNewLogAside() {
  BindName(OutLog, R.tempName);
  const int created = RewriteText(OutLog);
  if (created != 0) CannotCreate(SystemRefusal(R.tempName.View(), created, kDirectoryAdvice));
  EnterState(LogState::kAside);
  R.newLog = TheHost().StatHandle(OutLog.handle);
  if (TheHost().LockFile(OutLog.handle) != 0) {
    CannotCreate(R.tempName, " is held by another run of kestravo; run again when it has ended.");
  }
  int status = TheHost().CopyOwnership(InLog.handle, OutLog.handle);
  if (status != 0) RuntimeFault(status, kSiteOwnership);
}

void DiscardNewLog() {
  CloseIfOpen(OutLog);
  // A temporary file that cannot be erased is harmless: the next run
  // erases it before it begins.
  TheHost().Erase(R.tempName.View());
}

// Both names must still stand for the files this run opened: someone may
// have put another file, or a link, in the place of either.
bool NamesStillOurs() {
  return SameFile(TheHost().Stat(LogName().View()), R.oldLog) &&
         SameFile(TheHost().Stat(R.tempName.View()), R.newLog);
}

// The swap stopped half way with the log's name empty: the new log takes
// it now. Whether it did.
bool NewLogFollows() {
  if (TheHost().Stat(LogName().View()).kind != FileKind::kMissing) return false;
  return TheHost().Rename(R.tempName.View(), LogName().View(), false) == 0;
}

// Copies what the file open as `in` holds to the end of the file of `to`,
// each write ending at a line end where one is in reach: the writer may be
// appending lines to `to` meanwhile, and one of its lines must not land in
// the middle of one of these. Whether all of it went.
bool CopyLines(FileHandle in, FileHandle to) {
  Host& host = TheHost();
  char buf[8192];
  size_t have = 0, got = 0;
  int status = 0;
  while ((status = host.Read(in, buf + have, sizeof buf - have, &got)) == 0 && got > 0) {
    have += got;
    size_t upTo = have;
    while (upTo > 0 && buf[upTo - 1] != '\n' && buf[upTo - 1] != '\r') --upTo;
    if (upTo == 0 && have < sizeof buf) continue;  // no line end yet: read on
    if (upTo == 0) upTo = have;                    // a line longer than the buffer goes in parts
    if (host.Write(to, buf, upTo) != 0) return false;
    std::memmove(buf, buf + upTo, have - upTo);
    have -= upTo;
  }
  return status == 0 && (have == 0 || host.Write(to, buf, have) == 0);
}

// Moves the lines of the writer's file under `from` to the end of the file
// of `to` and erases it. A writer that opened it by the log's name before
// it was moved may still be adding to it: the file is first held from
// writers, which waits for a moment in which none has it open and keeps
// any other from opening it, then copied and erased while still held, so
// no line goes into it after it was read. Whether all of it went, is on
// disk and the file is gone. A file a writer keeps open past the hold's
// wait has what stands copied and stays under `from`.
bool MoveFileTo(const CountedString& from, FileHandle to) {
  Host& host = TheHost();
  FileHandle in = kNoHandle;
  if (host.Open(from.View(), OpenMode::kReadFileOnly, &in) != 0) return false;
  Writer writer;
  const Sharing hold = host.HoldFromWriters(in, from.View(), &writer);
  const bool held = hold == Sharing::kNoWriter;
  // A host without holds has no better moment than this one.
  const bool moved = CopyLines(in, to) && host.Sync(to) == 0 &&
                     (held || hold == Sharing::kUnknown) && host.Erase(from.View()) == 0;
  if (held) host.LetGo(in);
  host.Close(in);
  return moved;
}

// How often the old log is offered its name back: a writer that creates the
// name each time it stands empty cannot keep it for ever.
constexpr int kPutBackRounds = 64;

// The swap stopped half way, and a writer has created the log's name since:
// the old log goes back under it, in one step where the file system gives
// a file a second name, so that the writer's file is kept whole; and the
// lines of each file a writer created there meanwhile go to its end, after
// every line it had. Whether the old log has its name again.
bool PutOldLogBack() {
  Host& host = TheHost();
  // The temporary name takes each writer's file off the log's name, whole.
  DiscardNewLog();
  EnterState(LogState::kOldLogAside);
  uint16_t attr = 0;
  const bool readOnly = host.GetAttr(R.backupName.View(), &attr) == 0 && (attr & 1) != 0;
  if (readOnly && host.SetAttr(R.backupName.View(), attr & ~1) != 0) return false;
  FileHandle old = kNoHandle;
  if (host.Open(R.backupName.View(), OpenMode::kAppend, &old) != 0) old = kNoHandle;
  bool back = false;
  int held = 0;  // rounds in which a writer held its file past the host's wait
  for (int round = 0; !back && round < kPutBackRounds; ++round) {
    bool moved = false;  // a writer's file is under the temporary name
    const int status = old == kNoHandle ? Host::kNotSupported
                                        : host.ReplaceKeeping(R.backupName.View(), LogName().View(),
                                                              R.tempName.View());
    if (status == 0) {
      back = true;
      moved = host.Stat(R.tempName.View()).kind != FileKind::kMissing;
    } else if (status != Host::kNotSupported) {
      // The name may also have been taken the moment it was found empty.
      if (++held == 3) break;
      continue;
    } else if (host.Stat(LogName().View()).kind == FileKind::kMissing) {
      back = host.Rename(R.backupName.View(), LogName().View(), false) == 0;
    } else if (old == kNoHandle || host.Rename(LogName().View(), R.tempName.View(), false) != 0) {
      break;  // the writer's file cannot be moved: more rounds would not help
    } else {
      // The old log takes the name at once, before the writer creates it
      // again; the writer's lines follow it under either name.
      back = host.Rename(R.backupName.View(), LogName().View(), false) == 0;
      moved = true;
    }
    if (moved && !MoveFileTo(R.tempName, old)) break;
  }
  if (old != kNoHandle) host.Close(old);
  if (readOnly) host.SetAttr((back ? LogName() : R.backupName).View(), attr);
  if (back) EnterState(LogState::kUntouched);
  return back;
}

// The plain-words line after a swap that stopped half way and was not
// finished.
[[noreturn]] void HalfSwapFailed(bool back) {
  PlainWords words;
  words.Add("another program created the log ").Quote(LogName().View());
  if (back) {
    words.Add(
        " again during the swap; the old log is back under its name, that program's lines at "
        "its end.");
  } else {
    words.Add(" again during the swap; the old log is kept as ").Quote(R.backupName.View());
    words.Add(", and the lines added since are under the log's name: join the two.");
  }
  FatalErrorBecause(CannotRename().View(), words.View());
}

void SwapNewLogIn() {
  assert(R.state == LogState::kAside);
  int status = CommitText(OutLog);
  if (status != 0) RuntimeFault(status, kSiteCommitOut);
  // The dropped lines are on disk before the log that no longer has them.
  FinishArchive();
  if (!NamesStillOurs()) FatalError(CannotRename());
  // Held while no one else can have it open yet: a program that opens the
  // log once it has the log's name waits until the old log's last lines
  // are carried, so that none of its lines stands before them. A host that
  // cannot hold it lets the program in at once.
  R.newHeld = TheHost().HoldFromOpeners(OutLog.handle);
  // The last point at which an interrupt leaves the log as it was.
  PollInterrupt();
  // A swap that fails changes nothing: the log cannot be renamed, as a
  // DOS rename of a file in use cannot. One that stopped half way is
  // finished, or undone with every line a writer added kept.
  status =
      TheHost().SwapIn(LogName().View(), R.tempName.View(), R.backupName.View(), OutLog.handle);
  if (status == Host::kOldLogAside) {
    if (!NewLogFollows()) HalfSwapFailed(PutOldLogBack());
  } else if (status != 0) {
    FatalError(CannotRename());
  }
  EnterState(LogState::kSwapped);
  KeepArchive();
  DeferInterrupts();
  OutLog.name = LogName();
  InLog.name = R.backupName;
}

// ---------------------------------------------------------------------------
// Swapped: the new log under the log's name. From here nothing goes back.

// Lines a program added to the old log after the run opened it, or wrote
// into it after opening it just before the swap, are copied as they stand:
// they are the newest of the log, and neither rule looks back at lines
// already written. A line still being written waits for the next round,
// unless this is the last. Whether a line was carried.
bool CarryLateLines(bool last) {
  NewLogSink sink(OutLog, nullptr, kSiteLateLines);
  LogSource.Extend(UINT64_MAX);
  SourceLine line;
  bool carried = false;
  auto keep = [&sink](const unsigned char* bytes, size_t size) { sink.Keep(bytes, size); };
  while (LogSource.Next(line, last) && LogSource.PutWhole(line.at, line.End(), keep)) {
    carried = true;
  }
  if (LogSource.Failure() != 0) RuntimeFault(LogSource.Failure(), kSiteLateLines);
  return carried;
}

void CommitNewLog() {
  int status = CommitText(OutLog);
  if (status != 0) RuntimeFault(status, kSiteCommitOut);
}

// Rounds while writers that opened the old log before the swap may still
// add to it; then the old log is held from writers, which gives a moment in
// which none has it open and keeps any other from opening it until it is
// erased, and the last round takes what stands. Programs that open the log
// by name wait for the new log until then, where the host can make them.
// A writer that keeps the old log open all through the hold's wait keeps
// it: the run ends with both logs, and nothing it writes is lost.
void CarryTail() {
  assert(R.state == LogState::kSwapped);
  bool more = true;
  for (int round = 0; more && round < kCarryRounds; ++round) {
    more = CarryLateLines(false) || LogSource.Pending();
    CommitNewLog();
  }
  bool kept = false;
  for (int hold = 0; hold < kHolds; ++hold) {
    R.oldKept = TheHost().HoldFromWriters(InLog.handle, R.backupName.View(), &R.keeper);
    R.oldHeld = R.oldKept == Sharing::kNoWriter;
    kept = R.oldKept == Sharing::kWriter || R.oldKept == Sharing::kBusyUnseen;
    if (!kept) R.oldKept = Sharing::kNoWriter;
    // A line its writer is still at stays in the old log, whole.
    if (CarryLateLines(!kept)) CommitNewLog();
    // A program that came to open the old log for writing meanwhile (by
    // the backup's name) would write into the erased file: it is let in,
    // and what it writes is carried once it has closed the file again.
    if (!R.oldHeld || !TheHost().WriterWaits(InLog.handle)) break;
    TheHost().LetGo(InLog.handle);
    R.oldHeld = false;
  }
  if (R.newHeld) {
    TheHost().LetGo(OutLog.handle);
    R.newHeld = false;
  }
  if (kept) RuntimeFault(kIoAccessDenied, kSiteBackupHeld);
}

void EraseBackup() {
  assert(R.state == LogState::kSwapped);
  // The sizes of what this run really read and wrote.
  const FileInfo old = TheHost().StatHandle(InLog.handle);
  SizeBefore = old.size;
  SizeAfter = TheHost().StatHandle(OutLog.handle).size;
  // A held old log is erased before this run lets go of it: a writer that
  // tries to open it meanwhile gets in only once it has no name.
  if (!R.oldHeld) {
    CloseText(InLog);
    IoCheck(kSiteCloseIn);
  }
  CloseText(OutLog);
  IoCheck(kSiteCloseOut);
  // Only the old log goes: a file someone else put under the backup name
  // since the swap is not ours.
  const FileInfo backup = TheHost().Stat(R.backupName.View());
  if (SameFile(backup, R.oldLog)) {
    int status = TheHost().Erase(R.backupName.View());
    if (status != 0) RuntimeFault(status, kSiteEraseBackup);
  } else if (backup.kind == FileKind::kMissing && old.links > 0) {
    // The old log still has a name, and the backup name cannot be looked
    // at: it stays, and the run does not end as if the log were replaced.
    RuntimeFault(kIoDeviceGeneral, kSiteEraseBackup);
  }
  if (R.oldHeld) {
    TheHost().LetGo(InLog.handle);
    R.oldHeld = false;
    // Only read, and erased: its close has nothing left to lose.
    CloseIfOpen(InLog);
  }
  EnterState(LogState::kReplaced);
}

// The end of the plain-words line after a run-time error or an interrupt:
// where the log is. Past the swap nothing went back, and both logs are
// named.
void SayWhereTheLogIs() {
  switch (R.state) {
    case LogState::kUntouched:
    case LogState::kAside:
      ConsoleWriteAsIs(
          PlainWords().Add("the log ").Quote(LogName().View()).Add(" is as it was.").View());
      break;
    case LogState::kSwapped: {
      PlainWords words;
      words.Add("the new log is ").Quote(LogName().View());
      words.Add("; the old log is kept as ").Quote(R.backupName.View());
      if (R.oldKept != Sharing::kNoWriter) AddWriter(words.Add(", open for writing by "), R.keeper);
      ConsoleWriteAsIs(words.Add(".").View());
      break;
    }
    case LogState::kOldLogAside:
      ConsoleWriteAsIs(PlainWords()
                           .Add("the old log is kept as ")
                           .Quote(R.backupName.View())
                           .Add("; ")
                           .Quote(LogName().View())
                           .Add(" holds the lines added since.")
                           .View());
      break;
    case LogState::kReplaced:
      ConsoleWriteAsIs(
          PlainWords().Add("the log ").Quote(LogName().View()).Add(" is replaced.").View());
      break;
  }
}

// How a name beside the log is formed: the first `kept` characters of the
// log's name, then the new extension.
struct NameForm {
  int kept;
  bool dot;  // a '.' goes before the extension
};

NameForm NameFormOf(const CountedString& logName) {
  // The '.' of the extension, searched from the second-to-last character
  // back to the start of the last component: a '.' in a directory's name
  // would put the backup into another directory.
  int p = logName.len - 1;
  while (p >= 1 && logName.At(p) != '.' && logName.At(p) != '/' && logName.At(p) != '\\') --p;
  if (p >= 1 && logName.At(p) == '.') return {p, false};
  // No extension at all: append one instead of running off the name.
  int kept = logName.len;
  if (kept > 0 && logName.At(kept) == '.') --kept;
  return {kept, true};
}

CountedString WithExtension(const CountedString& logName, std::string_view ext) {
  const NameForm form = NameFormOf(logName);
  CountedString name = StrCopy(logName, 1, form.kept);
  if (form.dot) name = StrConcat(name, StrOfChar('.'));
  return StrConcat(name, Str(ext));
}

// The log's name as it stands on disk, the file it is, and the names beside
// it.
void FindLog() {
  PollInterrupt();
  // Before the link is followed: the name on disk may be a link itself.
  Settings.LogName = ResolveLogNameCase(LogName()).name;
  ResolveLogLink();
  if (!BackupNameFits(LogName())) LogNameTooLong();
  R.backupName = MatchExtensionCase(LogName(), FormBackupName(LogName()));
  R.tempName = FormTemporaryName(LogName());
}

LogNames NamesOfTheLog() { return {LogName().View(), R.backupName.View(), R.tempName.View()}; }

}  // namespace

CountedString FormBackupName(const CountedString& logName) { return WithExtension(logName, "BAK"); }

// Three characters as the backup's extension: a name that fits one fits the
// other, and both stay 8.3 names where the log's is one.
CountedString FormTemporaryName(const CountedString& logName) {
  return WithExtension(logName, "$$$");
}

bool BackupNameFits(const CountedString& logName) {
  const NameForm form = NameFormOf(logName);
  return form.kept + (form.dot ? 4 : 3) <= kMaxStr;
}

LogState ReplacementState() { return R.state; }

void StartReplacement() {
  R = Replacement{};
  ForgetArchive();
  SizeBefore = SizeAfter = 0;
}

void OpenLogToLook() {
  FindLog();
  SetOutcomeHook(SayWhereTheLogIs);
  OpenOldLog(false);
  RefuseLostOwner();
  RefuseArchiveAmongTheLogs(InLog.handle, NamesOfTheLog());
  MentionLeftover(BackupToClear(), "Empty backup file ");
  MentionLeftover(TemporaryToClear(), "Unfinished new log ");
  CheckArchive(InLog.handle, NamesOfTheLog());
  PollInterrupt();
}

void CloseLogLooked() {
  CloseText(InLog);
  IoCheck(kSiteCloseIn);
}

void OpenLogs() {
  FindLog();
  SetCleanupHook(RestoreHook);
  SetOutcomeHook(SayWhereTheLogIs);
  OpenOldLog(true);
  RefuseLostOwner();
  // Before a leftover goes: the archive may be one under another name.
  RefuseArchiveAmongTheLogs(InLog.handle, NamesOfTheLog());
  Clear(BackupToClear());
  Clear(TemporaryToClear());
  RefuseLogOpenForWriting();
  PollInterrupt();
  OpenArchive(InLog.handle, NamesOfTheLog());
  CreateNewLogAside();
  StartArchiveMember(InLog.handle, OutLog.handle);
  PollInterrupt();
}

void CloseLogs() {
  PollInterrupt();
  SwapNewLogIn();
  CarryTail();
  EraseBackup();
  SetCleanupHook(nullptr);
  // The log is replaced: an interrupt that came since the swap changes
  // nothing now, and the run ends with its summary.
  SettleInterrupts();
  int status = CommitDirectoryOf(LogName());
  if (status != 0) RuntimeFault(status, kSiteCommitDir);
}

int RestoreLog() {
  int status = 0;
  switch (R.state) {
    case LogState::kAside:
      DiscardNewLog();
      EnterState(LogState::kUntouched);
      status = RestoreArchive();
      break;
    case LogState::kUntouched:
    // The old log holds every line the run dropped.
    case LogState::kOldLogAside: status = RestoreArchive(); break;
    case LogState::kSwapped:
    case LogState::kReplaced: break;
  }
  IoStatus = 0;
  return status;
}

}  // namespace kestravo
