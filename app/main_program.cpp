#include "app/main_program.h"

#include <cstring>

#include "app/dos_names.h"
#include "app/log_io.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
#include "app/date_trim.h"
#include "runtime/command_line.h"
#include "runtime/console.h"
#include "runtime/file_access.h"
#include "runtime/host.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"
#include "runtime/termination.h"

namespace kestravo {

SettingsRecord Settings;
TextFile InLog;
TextFile OutLog;
RawFile SizeFile;
bool LogAtBackup = false;
bool NewLogCreated = false;
int64_t SizeBefore = 0;
int64_t SizeAfter = 0;

namespace {

constexpr uint16_t kModule = 0x0001;
constexpr FaultSite kSiteBanner = Site(kModule, 0x0010);
constexpr FaultSite kSiteFatalCloseOut = Site(kModule, 0x0020);
constexpr FaultSite kSiteFatalEraseOut = Site(kModule, 0x0021);
constexpr FaultSite kSiteFatalCloseIn = Site(kModule, 0x0022);
constexpr FaultSite kSiteFatalRename = Site(kModule, 0x0023);
constexpr FaultSite kSiteFatalReport = Site(kModule, 0x0024);
constexpr FaultSite kSiteSizeBefore = Site(kModule, 0x0030);
constexpr FaultSite kSiteOpenIn = Site(kModule, 0x0031);
constexpr FaultSite kSiteCreateOut = Site(kModule, 0x0032);
constexpr FaultSite kSiteOwnership = Site(kModule, 0x0033);
constexpr FaultSite kSiteProgress = Site(kModule, 0x0040);
constexpr FaultSite kSiteCommitOut = Site(kModule, 0x0050);
constexpr FaultSite kSiteCloseIn = Site(kModule, 0x0051);
constexpr FaultSite kSiteCloseOut = Site(kModule, 0x0052);
constexpr FaultSite kSiteCommitDir = Site(kModule, 0x0053);
constexpr FaultSite kSiteEraseBackup = Site(kModule, 0x0054);
constexpr FaultSite kSiteLateLines = Site(kModule, 0x0055);
constexpr FaultSite kSiteSummary = Site(kModule, 0x0061);
constexpr FaultSite kSitePercent = Site(kModule, 0x0062);

// The old log lies under BackupName until the backup is erased; unlike
// LogAtBackup this stays set after InLog is closed, because until the erase
// the old log can still be put back.
bool BackupHoldsLog = false;
// The file under LogName is the new log this run created; like
// BackupHoldsLog it outlives the close, until the backup is erased.
bool NewLogIsOurs = false;
CountedString BackupName;

CountedString Quoted(const CountedString& name) {
  return StrConcat(StrConcat(StrOfChar('"'), name), StrOfChar('"'));
}

void Say(const char* text, FaultSite site) {
  WriteStr(Console, Str(text));
  IoCheck(site);
}

void EndLine(FaultSite site) {
  WriteEol(Console);
  IoCheck(site);
}

// Puts the old log back under its own name, as far as the run had got.
// Runs before a run-time error report or an interrupt ends the program;
// every step is best effort, since the program is ending anyway.
void RestoreLog() {
  if (OutLog.mode != FileMode::kClosed) CloseText(OutLog);
  if (InLog.mode != FileMode::kClosed) CloseText(InLog);
  if (BackupHoldsLog) {
    // Over our own new log the rename is one atomic step, so the log's name
    // never stands empty; a file someone else created there is not ours to
    // replace, and the backup then stays for the next run to refuse.
    if (TheHost().Rename(BackupName.View(), Settings.LogName.View(), NewLogIsOurs) == 0) {
      NewLogIsOurs = false;
    }
    BackupHoldsLog = false;
  }
  // Never leave a half-written log under its own name while the old one
  // waits under the backup name; but should the backup be gone, the new
  // log is all that is left of it.
  if (NewLogIsOurs && TheHost().Stat(BackupName.View()).kind == FileKind::kRegular) {
    EraseFile(Settings.LogName);
  }
  NewLogIsOurs = NewLogCreated = LogAtBackup = false;
  IoStatus = 0;
}

constexpr int kCarryRounds = 4;

// A mailer that still holds the old log open appends to the backup. Lines it
// added after the pass had read to the end are copied as they stand: they
// are the newest of the log, and neither rule looks back at lines already
// written.
void CarryLateLines() {
  LogLine line;
  while (!InLogAtEnd(kSiteLateLines)) {
    PollInterrupt();
    ReadLogLine(line, kSiteLateLines);
    WriteLogLine(line, kSiteLateLines);
  }
}

bool SameFileOnDisk(const CountedString& a, const CountedString& b) {
  FileInfo x = TheHost().Stat(a.View());
  FileInfo y = TheHost().Stat(b.View());
  return x.kind != FileKind::kMissing && y.kind != FileKind::kMissing &&
         x.device == y.device && x.inode == y.inode;
}

bool EqualIgnoringCase(const CountedString& a, const CountedString& b) {
  if (a.len != b.len) return false;
  for (int i = 0; i < a.len; ++i) {
    unsigned char x = a.text[i], y = b.text[i];
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A link is rewritten where its target lies, so the backup stands beside
// the target and the link itself stays in place.
void ResolveLogLink() {
  char resolved[kMaxStr];
  size_t n = TheHost().ResolveLinks(Settings.LogName.View(), resolved, sizeof resolved);
  if (n > sizeof resolved) LogNameTooLong();  // cut, it would name another file
  Settings.LogName = Str(std::string_view(resolved, n));
}

bool HoldsData(const FileInfo& file) {
  return file.kind == FileKind::kRegular && file.size > 0;
}

[[noreturn]] void BackupExists(const CountedString& name) {
  FatalError(StrConcat(StrConcat(Str("backup file "), Quoted(name)),
                       Str(" already exists")));
}

void OpenLogFile() {
  CountedString denied = StrConcat(Str("access denied to T-Mail log file "),
                                   Quoted(Settings.LogName));
  FileInfo info = TheHost().Stat(Settings.LogName.View());
  // A run killed between its rename and creating the new log leaves the
  // only copy of the log under the backup name: say where it is.
  if (info.kind == FileKind::kMissing) {
    const BackupOnDisk leftover = FindBackupCaseBlind(BackupName);
    if (leftover.several || HoldsData(TheHost().Stat(leftover.name.View()))) {
      BackupExists(leftover.name);
    }
  }
  if (info.kind != FileKind::kMissing && info.kind != FileKind::kRegular) FatalError(denied);
  BindName(SizeFile, Settings.LogName);
  if (OpenClearAttr(SizeFile) != 0) FatalError(denied);
  if (TheHost().StatHandle(SizeFile.handle).kind != FileKind::kRegular) FatalError(denied);
  // Another run at work on the same log holds it: as a file shared under
  // DOS, it cannot be had.
  if (TheHost().LockFile(SizeFile.handle) != 0) FatalError(denied);
  SizeBefore = RawSize(SizeFile);
  IoCheck(kSiteSizeBefore);
}

// Makes sure the backup name can be created. A leftover backup that holds
// data may be the only copy of a log from a run that was killed: it is
// never emptied.
void ProbeBackupName() {
  const CountedString cannot = Str("cannot creating temporary file");
  if (EqualIgnoringCase(BackupName, Settings.LogName) ||
      SameFileOnDisk(BackupName, Settings.LogName)) {
    FatalError(cannot);
  }
  const BackupOnDisk leftover = FindBackupCaseBlind(BackupName);
  if (leftover.several) BackupExists(BackupName);
  const FileInfo existing = TheHost().Stat(leftover.name.View());
  if (HoldsData(existing)) BackupExists(leftover.name);
  if (existing.kind == FileKind::kRegular) EraseFile(leftover.name);
  BindName(OutLog, BackupName);
  if (RewriteText(OutLog, true) != 0) FatalError(cannot);
  CloseText(OutLog);
  TakeIoStatus();
  // A probe left standing would make the rename fail for no reason of its own.
  if (EraseFile(BackupName) != 0) FatalError(cannot);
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

void LogNameTooLong() {
  // The name may take all of a name's 255 bytes, the message more than a
  // counted string holds: it is put together at full length.
  constexpr std::string_view kDenied = "access denied to T-Mail log file \"";
  char text[kDenied.size() + kMaxStr + 1];
  const std::string_view name = Settings.LogParam.View();
  std::memcpy(text, kDenied.data(), kDenied.size());
  std::memcpy(text + kDenied.size(), name.data(), name.size());
  text[kDenied.size() + name.size()] = '"';
  FatalError(std::string_view(text, kDenied.size() + name.size() + 1));
}

void StartProgram() {
  Settings = SettingsRecord{};
  LogAtBackup = NewLogCreated = BackupHoldsLog = NewLogIsOurs = false;
  SizeBefore = SizeAfter = 0;
  BackupName = CountedString{};
  IoStatus = 0;
  StartConsole();
  StartFileAccess();
  SetCleanupHook(nullptr);
}

void ShowBanner() {
  EndLine(kSiteBanner);
  Say("KESTRAVO V2.0  T-Mail log minimizer", kSiteBanner);
  EndLine(kSiteBanner);
  Say("Written by the KESTRAVO authors. This program is freeware.", kSiteBanner);
  EndLine(kSiteBanner);
  EndLine(kSiteBanner);
}

void FatalError(const CountedString& message) { FatalError(message.View()); }

void FatalError(std::string_view message) {
  if (NewLogCreated) {
    CloseText(OutLog);
    IoCheck(kSiteFatalCloseOut);
    Erase(OutLog);
    IoCheck(kSiteFatalEraseOut);
    NewLogCreated = NewLogIsOurs = false;
  }
  if (BackupHoldsLog) {  // set together with LogAtBackup, cleared no earlier
    if (InLog.mode != FileMode::kClosed) {
      CloseText(InLog);
      IoCheck(kSiteFatalCloseIn);
    }
    Rename(InLog, Settings.LogName);
    IoCheck(kSiteFatalRename);
    LogAtBackup = BackupHoldsLog = false;
  }
  SetCleanupHook(nullptr);
  Say("Fatal error: ", kSiteFatalReport);
  WriteBytes(Console, message.data(), static_cast<uint32_t>(message.size()));
  IoCheck(kSiteFatalReport);
  WriteChar(Console, '.');
  IoCheck(kSiteFatalReport);
  EndLine(kSiteFatalReport);
  Say("Program terminated.", kSiteFatalReport);
  EndLine(kSiteFatalReport);
  Terminate(1);
}

void OpenLogs() {
  // Before the link is followed: the name on disk may be a link itself.
  Settings.LogName = ResolveLogNameCase(Settings.LogName).name;
  ResolveLogLink();
  if (!BackupNameFits(Settings.LogName)) LogNameTooLong();
  BackupName = MatchExtensionCase(Settings.LogName, FormBackupName(Settings.LogName));
  OpenLogFile();
  ProbeBackupName();

  BindName(InLog, Settings.LogName);
  if (RenameFile(InLog, BackupName) != 0) {
    FatalError(StrConcat(Str("cannot rename T-Mail log file "), Quoted(Settings.LogName)));
  }
  // From here on any failure puts the old log back before the program ends.
  BackupHoldsLog = true;
  LogAtBackup = true;
  SetCleanupHook(RestoreLog);
  PollInterrupt();

  BindName(OutLog, Settings.LogName);
  int status = OpenTextClearAttr(InLog);
  if (status != 0) RuntimeFault(status, kSiteOpenIn);
  status = RewriteText(OutLog, true);
  if (status != 0) RuntimeFault(status, kSiteCreateOut);
  NewLogCreated = NewLogIsOurs = true;
  // A second run that opens the new log by its name finds it claimed.
  TheHost().LockFile(OutLog.handle);
  // A mailer running as another user must still be able to append, and the
  // log must not become readable to more users than before.
  status = TheHost().CopyOwnership(InLog.handle, OutLog.handle);
  if (status != 0) RuntimeFault(status, kSiteOwnership);
}

void CloseLogs() {
  PollInterrupt();
  int status = CommitDirectoryOf(Settings.LogName);
  if (status != 0) RuntimeFault(status, kSiteCommitDir);
  // The new log must be on stable storage before the old one is given up,
  // and so must every line carried over late; a writer that never pauses
  // gets a few rounds, then the backup goes all the same.
  bool more = true;
  for (int round = 0; more && round < kCarryRounds; ++round) {
    CarryLateLines();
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
  LogAtBackup = false;
  CloseText(OutLog);
  IoCheck(kSiteCloseOut);
  NewLogCreated = false;
  PollInterrupt();
  Erase(InLog);
  IoCheck(kSiteEraseBackup);
  BackupHoldsLog = NewLogIsOurs = false;
  SetCleanupHook(nullptr);
  CommitDirectoryOf(Settings.LogName);
}

int32_t SavedPercent(int64_t before, int64_t after) {
  if (before == 0) return 0;
  int64_t product = LongMul(after, 100, kSitePercent);
  Real6 quotient = RealDiv(RealFromInt(product), RealFromInt(before), kSitePercent);
  return RoundReal(RealSub(Real6{100.0}, quotient, kSitePercent), kSitePercent);
}

void WriteSummary() {
  MoveCursor(1, CursorRow() - 1);
  ClearToEol();
  Say("Done. ", kSiteSummary);
  WriteInt(Console, SizeBefore);
  Say(" bytes - ", kSiteSummary);
  WriteInt(Console, SizeAfter);
  Say(" bytes. ", kSiteSummary);
  WriteInt(Console, SavedPercent(SizeBefore, SizeAfter));
  Say(" % saved (", kSiteSummary);
  WriteInt(Console, SizeBefore - SizeAfter);
  Say(" bytes).", kSiteSummary);
  EndLine(kSiteSummary);
}

void RunProgram() {
  ShowBanner();
  if (VersionOnlyAsked()) Terminate(0);
  LogAtBackup = false;
  NewLogCreated = false;
  ReadSettings();
  OpenLogs();
  Say("Minimization processing...", kSiteProgress);
  EndLine(kSiteProgress);
  if (Settings.CutDay != 0) TrimHead();
  MinimizationPass();
  CloseLogs();
  WriteSummary();
  Terminate(0);
}

}  // namespace kestravo
