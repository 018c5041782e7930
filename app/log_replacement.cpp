#include "app/log_replacement.h"

#include <cstring>

#include "app/dos_names.h"
#include "app/log_io.h"
#include "app/main_program.h"
#include "app/settings.h"
#include "runtime/file_access.h"
#include "runtime/host.h"
#include "runtime/io_status.h"
#include "runtime/termination.h"

namespace kestravo {

TextFile InLog;
TextFile OutLog;
RawFile SizeFile;
int64_t SizeBefore = 0;
int64_t SizeAfter = 0;

namespace {

constexpr uint16_t kModule = 0x0007;
constexpr FaultSite kSiteSizeBefore = Site(kModule, 0x0030);
constexpr FaultSite kSiteOpenIn = Site(kModule, 0x0031);
constexpr FaultSite kSiteCreateOut = Site(kModule, 0x0032);
constexpr FaultSite kSiteOwnership = Site(kModule, 0x0033);
constexpr FaultSite kSiteCommitOut = Site(kModule, 0x0050);
constexpr FaultSite kSiteCloseIn = Site(kModule, 0x0051);
constexpr FaultSite kSiteCloseOut = Site(kModule, 0x0052);
constexpr FaultSite kSiteCommitDir = Site(kModule, 0x0053);
constexpr FaultSite kSiteEraseBackup = Site(kModule, 0x0054);
constexpr FaultSite kSiteLateLines = Site(kModule, 0x0055);

constexpr int kCarryRounds = 4;

struct Replacement {
  LogState state = LogState::kUntouched;
  CountedString backupName;
  // The attribute word the log had before opening it cleared it.
  uint16_t savedAttr = 0;
  bool attrCleared = false;
  FileInfo newLog;  // the new log's identity, once created
  bool held = false;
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

const CountedString kCannotCreate = Str("cannot creating temporary file");

[[noreturn]] void BackupExists(const CountedString& name) {
  FatalError(StrConcat(StrConcat(Str("backup file "), Quoted(name)), Str(" already exists")));
}

bool SameFile(const FileInfo& x, const FileInfo& y) {
  return x.kind != FileKind::kMissing && y.kind != FileKind::kMissing &&
         x.device == y.device && x.inode == y.inode;
}

bool HoldsData(const FileInfo& file) {
  return file.kind == FileKind::kRegular && file.size > 0;
}

void CloseIfOpen(TextFile& f) {
  if (f.mode != FileMode::kClosed) CloseText(f);
  TakeIoStatus();
}

void RestoreHook() { RestoreLog(); }

// ---------------------------------------------------------------------------
// Untouched: find the log, claim it, and make sure it can be replaced.

// A link is rewritten where its target lies, so the backup stands beside
// the target and the link itself stays in place. A link someone else
// planted is not followed: it could point the run at a file that is not a
// log at all.
void ResolveLogLink() {
  char resolved[kMaxStr];
  size_t n = 0;
  if (TheHost().ResolveLinks(LogName().View(), resolved, sizeof resolved, &n) != 0) {
    FatalError(AccessDenied(LogName()));
  }
  if (n > sizeof resolved) LogNameTooLong();  // cut, it would name another file
  Settings.LogName = Str(std::string_view(resolved, n));
}

void OpenLogFile() {
  const CountedString denied = AccessDenied(LogName());
  FileInfo info = TheHost().Stat(LogName().View());
  // A run killed between its rename and creating the new log leaves the
  // only copy of the log under the backup name: say where it is.
  if (info.kind == FileKind::kMissing) {
    const BackupOnDisk leftover = FindBackupCaseBlind(R.backupName);
    if (leftover.several || HoldsData(TheHost().Stat(leftover.name.View()))) {
      BackupExists(leftover.name);
    }
  }
  if (info.kind != FileKind::kMissing && info.kind != FileKind::kRegular) FatalError(denied);
  BindName(SizeFile, LogName());
  // Opening clears the read-only mark, even when the open then fails; any
  // way back to untouched sets it again.
  R.savedAttr = GetAttr(LogName());
  R.attrCleared = true;
  SetCleanupHook(RestoreHook);
  if (OpenClearAttr(SizeFile) != 0) FatalError(denied);
  if (TheHost().StatHandle(SizeFile.handle).kind != FileKind::kRegular) FatalError(denied);
  // Another run at work on the same log holds it: as a file shared under
  // DOS, it cannot be had.
  if (TheHost().LockFile(SizeFile.handle) != 0) FatalError(denied);
  SizeBefore = RawSize(SizeFile);
  IoCheck(kSiteSizeBefore);
}

// Whether the backup name can be had. A leftover backup that holds data may
// be the only copy of a log from a run that was killed: it is never emptied.
// The backup is looked for in any letter case, as a DOS disk would find it.
void CheckBackupName() {
  if (SameNameCaseBlind(R.backupName.View(), LogName().View())) FatalError(kCannotCreate);
  const BackupOnDisk leftover = FindBackupCaseBlind(R.backupName);
  if (leftover.several) BackupExists(R.backupName);
  const FileInfo log = TheHost().Stat(LogName().View());
  const FileInfo backup = TheHost().Stat(leftover.name.View());
  BindName(OutLog, leftover.name);
  if (SameFile(log, backup)) {
    // Where the host renames by linking the new name and then unlinking the
    // old one, a run killed between the two leaves the log under both names.
    if (log.links != 2 || EraseFile(OutLog) != 0) FatalError(kCannotCreate);
  } else {
    if (HoldsData(backup)) BackupExists(leftover.name);
    if (backup.kind == FileKind::kRegular) EraseFile(OutLog);
  }
  BindName(OutLog, R.backupName);
}

// The old log is erased at the end of the run: a program that still has it
// open for writing would go on writing into a file that no longer exists.
// Such a log is refused as a shared file is under DOS or Windows.
void RefuseLogOpenForWriting() {
  const Sharing sharing = TheHost().SharingOf(SizeFile.handle);
  if (sharing == Sharing::kWriter || sharing == Sharing::kBusyUnseen) FatalError(CannotRename());
}

// ---------------------------------------------------------------------------
// Prepared: the new log exists and is claimed before it has a line.

// A second run that opens the new log finds it claimed; a mailer running as
// another user can still append; and programs that open it to add a line
// wait until the rewritten log is complete, so their lines follow it.
void ClaimNewLog() {
  R.newLog = TheHost().StatHandle(OutLog.handle);
  TheHost().LockFile(OutLog.handle);
  R.held = TheHost().HoldAgainstOpeners(OutLog.handle);
  int status = TheHost().CopyOwnership(SizeFile.handle, OutLog.handle);
  if (status != 0) RuntimeFault(status, kSiteOwnership);
}

// The new log is created under the backup name, where it makes sure the
// name can be had, and then trades names with the old log in one step.
void PrepareNewLog() {
  if (RewriteText(OutLog, true) != 0) FatalError(kCannotCreate);
  R.state = LogState::kPrepared;
  ClaimNewLog();
  PollInterrupt();
}

// ---------------------------------------------------------------------------
// At backup and replacing: the old log under the backup name.

// Appends what can be read of `from` to `to`, whole lines only: a line the
// other program is still writing waits in the buffer (`*pending` bytes at
// its start) for the rest. With `all`, the rest goes too, whole or not.
int CopyLines(FileHandle from, FileHandle to, size_t* pending, bool all) {
  unsigned char* buf = OutLog.buffer;
  const size_t room = sizeof OutLog.buffer;
  for (size_t got = 1; got != 0;) {
    int status = TheHost().Read(from, buf + *pending, room - *pending, &got);
    if (status != 0) return status;
    const size_t n = *pending + got;
    size_t whole = n;
    while (!all && whole > 0 && buf[whole - 1] != kLf) --whole;
    if (whole == 0 && n == room) whole = n;  // no line end in a full buffer
    if (whole != 0) status = TheHost().Write(to, buf, whole);
    if (status != 0) return status;
    std::memmove(buf, buf + whole, n - whole);
    *pending = n - whole;
  }
  return 0;
}

// Another program created the log's name between the rename and the
// creation of the new log: its lines are the newest of the log. They are
// added to the old log, which goes back under its name over the file they
// came from, and the run ends as if the rename had failed. What the program
// writes into that file until it has let go of it is added as well.
[[noreturn]] void TakeBackRecreatedLog() {
  FileHandle from = kNoHandle, to = kNoHandle;
  size_t pending = 0;
  int status = TheHost().Open(LogName().View(), OpenMode::kRead, &from);
  if (status == 0) status = TheHost().Open(R.backupName.View(), OpenMode::kAppend, &to);
  if (status == 0) status = CopyLines(from, to, &pending, false);
  if (status == 0) status = RenameOver(InLog, LogName());
  if (status == 0) {
    R.state = LogState::kUntouched;
    // New openers get the old log now; one that opened the recreated file
    // just before may still write to it. Asking whether anyone has it open
    // waits a moment for such a writer to let go.
    TheHost().SharingOf(from);
    CopyLines(from, to, &pending, true);
  }
  if (to != kNoHandle) TheHost().Close(to);
  if (from != kNoHandle) TheHost().Close(from);
  if (status != 0) RuntimeFault(status, kSiteCreateOut);
  FatalError(CannotRename());
}

// Where names cannot be traded: the old log is renamed to the backup name
// and the new log created under the log's name, a moment apart.
void RenameThenCreate() {
  CloseIfOpen(OutLog);
  EraseFile(OutLog);
  R.state = LogState::kUntouched;
  BindName(InLog, LogName());
  if (RenameFile(InLog, R.backupName) != 0) FatalError(CannotRename());
  R.state = LogState::kAtBackup;
  PollInterrupt();
  BindName(OutLog, LogName());
  int status = RewriteText(OutLog, true);
  if (status == kIoAccessDenied && TheHost().Stat(LogName().View()).kind != FileKind::kMissing) {
    TakeBackRecreatedLog();
  }
  if (status != 0) RuntimeFault(status, kSiteCreateOut);
  R.state = LogState::kReplacing;
  ClaimNewLog();
}

void MoveLogToBackup() {
  const int status = TheHost().ExchangeNames(LogName().View(), R.backupName.View());
  if (status == Host::kNotSupported) {
    RenameThenCreate();
  } else if (status != 0) {
    FatalError(CannotRename());
  } else {
    R.state = LogState::kReplacing;
    OutLog.name = LogName();
    BindName(InLog, R.backupName);
  }
  PollInterrupt();
}

void OpenOldLog() {
  BindName(InLog, R.backupName);
  int status = OpenTextClearAttr(InLog);
  if (status != 0) RuntimeFault(status, kSiteOpenIn);
}

// Whether the next line of InLog is all there, its line end (a CR or an LF)
// read already. A program appending to the old log may be in the middle of
// a line.
bool WholeLineWaiting() {
  const unsigned char* next = InLog.buffer + InLog.bufPos;
  const size_t left = InLog.textEnd - InLog.bufPos;
  return std::memchr(next, kCr, left) != nullptr || std::memchr(next, kLf, left) != nullptr ||
         InLog.textEnd < InLog.bufEnd;  // a run of Ctrl-Z bytes follows the text
}

// A program that still had the old log open when it was moved appends to
// the backup. Lines it added after the pass had read to the end are copied
// as they stand: they are the newest of the log, and neither rule looks back
// at lines already written. A line it is still writing waits for the next
// round, unless this is the last.
void CarryLateLines(bool last) {
  LogLine line;
  while (!InLogAtEnd(kSiteLateLines)) {
    PollInterrupt();
    if (!last && !WholeLineWaiting()) return;
    ReadLogLine(line, kSiteLateLines);
    WriteLogLine(line, kSiteLateLines);
  }
}

// ---------------------------------------------------------------------------
// Back to untouched.

// The old log goes back over the new one in one step, so the log's name
// never stands empty; a file someone else put there is not ours to
// replace, and the backup then stays for the next run to refuse.
int PutBackOverNewLog() {
  CloseIfOpen(OutLog);
  CloseIfOpen(InLog);
  BindName(InLog, R.backupName);
  const bool ours = SameFile(TheHost().Stat(LogName().View()), R.newLog);
  int status = ours ? RenameOver(InLog, LogName()) : RenameFile(InLog, LogName());
  if (status == 0) return 0;
  // Never leave a half-written log under its own name while the old one
  // waits under the backup name; but should the backup be gone, the new
  // log is all that is left of it.
  if (ours && TheHost().Stat(R.backupName.View()).kind == FileKind::kRegular) {
    BindName(OutLog, LogName());
    EraseFile(OutLog);
  }
  return status;
}

int PutBackFromBackup() {
  CloseIfOpen(InLog);
  BindName(InLog, R.backupName);
  return RenameFile(InLog, LogName());
}

void DiscardNewLog() {
  CloseIfOpen(OutLog);
  BindName(OutLog, R.backupName);
  EraseFile(OutLog);
}

// The backup name: the first `kept` characters of the log name, then `suffix`.
struct BackupForm {
  int kept;
  std::string_view suffix;
};

BackupForm BackupFormOf(const CountedString& logName) {
  // The '.' of the extension, searched from the second-to-last character
  // back to the start of the last component: a '.' in a directory's name
  // would put the backup into another directory.
  int p = logName.len - 1;
  while (p >= 1 && logName.At(p) != '.' && logName.At(p) != '/' && logName.At(p) != '\\') --p;
  if (p >= 1 && logName.At(p) == '.') return {p, "BAK"};
  // No extension at all: append one instead of running off the name.
  int kept = logName.len;
  if (kept > 0 && logName.At(kept) == '.') --kept;
  return {kept, ".BAK"};
}

}  // namespace

CountedString FormBackupName(const CountedString& logName) {
  const BackupForm form = BackupFormOf(logName);
  return StrConcat(StrCopy(logName, 1, form.kept), Str(form.suffix));
}

bool BackupNameFits(const CountedString& logName) {
  const BackupForm form = BackupFormOf(logName);
  return form.kept + form.suffix.size() <= static_cast<size_t>(kMaxStr);
}

LogState ReplacementState() { return R.state; }
bool NewLogHeldAgainstOpeners() { return R.held; }

void StartReplacement() {
  R = Replacement{};
  SizeBefore = SizeAfter = 0;
}

void OpenLogs() {
  PollInterrupt();
  // Before the link is followed: the name on disk may be a link itself.
  Settings.LogName = ResolveLogNameCase(LogName()).name;
  ResolveLogLink();
  if (!BackupNameFits(LogName())) LogNameTooLong();
  R.backupName = MatchExtensionCase(LogName(), FormBackupName(LogName()));
  OpenLogFile();
  CheckBackupName();
  RefuseLogOpenForWriting();
  PollInterrupt();
  PrepareNewLog();
  MoveLogToBackup();
  OpenOldLog();
}

void CloseLogs() {
  PollInterrupt();
  int status = CommitDirectoryOf(LogName());
  if (status != 0) RuntimeFault(status, kSiteCommitDir);
  // The new log must be on stable storage before the old one is given up,
  // and so must every line carried over late; a writer that never pauses
  // gets a few rounds, then the backup goes all the same.
  bool more = true;
  for (int round = 0; more && round < kCarryRounds; ++round) {
    CarryLateLines(round == kCarryRounds - 1);
    status = CommitText(OutLog);
    if (status != 0) RuntimeFault(status, kSiteCommitOut);
    more = !InLogAtEnd(kSiteLateLines);
  }
  // The sizes of what this run really read and wrote: the names may stand
  // for other files by now if a second run is at work on the same log.
  SizeBefore = TheHost().StatHandle(InLog.handle).size;
  SizeAfter = TheHost().StatHandle(OutLog.handle).size;
  CloseText(InLog);
  IoCheck(kSiteCloseIn);
  // The last point at which an interrupt still puts the old log back:
  // closing the new log lets the programs that waited to open it append.
  PollInterrupt();
  CloseText(OutLog);
  IoCheck(kSiteCloseOut);
  Erase(InLog);
  IoCheck(kSiteEraseBackup);
  R.state = LogState::kReplaced;
  SetCleanupHook(nullptr);
  // The log is replaced: an interrupt from here on changes nothing.
  SettleInterrupts();
  CommitDirectoryOf(LogName());
}

int RestoreLog() {
  int status = 0;
  switch (R.state) {
    case LogState::kReplaced: return 0;
    case LogState::kReplacing: status = PutBackOverNewLog(); break;
    case LogState::kAtBackup: status = PutBackFromBackup(); break;
    case LogState::kPrepared: DiscardNewLog(); break;
    case LogState::kUntouched: break;
  }
  IoStatus = 0;
  if (status != 0) return status;
  R.state = LogState::kUntouched;
  // The open cleared every attribute the log had; a hidden or system mark
  // (on a host that has them) goes back along with the read-only one.
  constexpr uint16_t kCleared = kAttrReadOnly | kAttrHidden | kAttrSystem;
  if (R.attrCleared && (R.savedAttr & kCleared) != 0) SetAttr(LogName(), R.savedAttr);
  R.attrCleared = false;
  return 0;
}

}  // namespace kestravo
