#include "app/log_replacement.h"

#include <cassert>

#include "app/archive.h"
#include "app/dos_names.h"
#include "app/log_sinks.h"
#include "app/replacement_parts.h"
#include "app/settings.h"
#include "runtime/console.h"
#include "runtime/file_access.h"
#include "runtime/host.h"
#include "runtime/interrupts.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"

namespace kestravo {

namespace {

constexpr uint16_t kModule = 0x0007;
constexpr FaultSite kSiteSizeBefore = Site(kModule, 0x0030);
constexpr FaultSite kSiteOwnership = Site(kModule, 0x0033);
constexpr FaultSite kSiteCommitOut = Site(kModule, 0x0050);
constexpr FaultSite kSiteCloseIn = Site(kModule, 0x0051);
constexpr FaultSite kSiteCommitDir = Site(kModule, 0x0053);

constexpr std::string_view kAccessDenied = "access denied to T-Mail log file ";

// What to do when the log cannot be opened: which is why.
std::string_view AdviceOnOpening(int status) {
  if (status == kIoFileNotFound || status == kIoPathNotFound) {
    return "name the log, or its directory ending in \"/\", as the first argument";
  }
  return {};
}

Outcome LogRefused(const Replacement& r, std::string_view words) {
  return Outcome::FatalNaming(kAccessDenied, r.logName.View(), {},
                              PlainWords().Quote(r.logName.View()).Add(words).View());
}

Outcome LogNotOpened(const Replacement& r, int status) {
  return Outcome::FatalNaming(
      kAccessDenied, r.logName.View(), {},
      SystemRefusal(r.logName.View(), status, AdviceOnOpening(status)).View());
}

Outcome Interrupts() { return InterruptPending() ? Outcome::Interrupted() : Outcome::Success(); }

// ---------------------------------------------------------------------------
// Untouched: find the log, open it once, and make sure it can be replaced.

// A link is rewritten where its target lies, so the backup and the new log
// stand beside the target and the link itself stays in place. A link the
// host does not trust is not followed: it could point the run at a file
// that is not a log at all.
Outcome ResolveLogLink(const SettingsRecord& settings, Replacement& r) {
  char resolved[kMaxStr];
  size_t n = 0;
  const int status = TheHost().ResolveLinks(r.logName.View(), resolved, sizeof resolved, &n);
  if (status != 0) return LogNotOpened(r, status);
  // A cut name would name another file.
  if (n > sizeof resolved) return LogNameTooLong(settings.LogParam);
  r.logName = Str(std::string_view(resolved, n));
  return Outcome::Success();
}

// The log's name as it stands on disk, the file it is, and the names beside
// it.
Outcome FindLog(const SettingsRecord& settings, Replacement& r) {
  if (Outcome o = Interrupts(); !o.Ok()) return o;
  // Before the link is followed: the name on disk may be a link itself.
  r.logName = ResolveLogNameCase(settings.LogName).name;
  if (Outcome o = ResolveLogLink(settings, r); !o.Ok()) return o;
  if (!BackupNameFits(r.logName)) return LogNameTooLong(settings.LogParam);
  r.backupName = MatchExtensionCase(r.logName, FormBackupName(r.logName));
  r.tempName = FormTemporaryName(r.logName);
  r.named = true;
  return Outcome::Success();
}

LogNames NamesOfTheLog(const Replacement& r) {
  return {r.logName.View(), r.backupName.View(), r.tempName.View()};
}

// The log is opened once, as a regular file and not through a link that
// may have been put in its place since it was resolved; every later step
// reads it through this descriptor.
Outcome OpenOldLog(Replacement& r, bool claim) {
  if (TheHost().Stat(r.logName.View()).kind == FileKind::kMissing) {
    // An older run killed between its rename and creating the new log
    // left the only copy of the log under the backup name: say where it is.
    const BackupOnDisk leftover = FindBackupCaseBlind(r.backupName);
    if (leftover.several || HoldsData(TheHost().Stat(leftover.name.View()))) {
      return BackupExists(leftover.name);
    }
  }
  BindName(r.in, r.logName);
  const int status = OpenTextFileOnly(r.in);
  if (status != 0) return LogNotOpened(r, status);
  r.oldLog = TheHost().StatHandle(r.in.handle);
  if (r.oldLog.kind != FileKind::kRegular) return LogRefused(r, " is not a regular file.");
  // Another run at work on the same log holds it: as a file shared under
  // DOS, it cannot be had.
  if (claim && TheHost().LockFile(r.in.handle) != 0) {
    return LogRefused(r, " is held by another run of kestravo; run again when it has ended.");
  }
  if (Outcome o = FaultIf(TheHost().Size(r.in.handle, &r.sizeBefore), kSiteSizeBefore); !o.Ok()) {
    return o;
  }
  // The pass reads the log as it is now. A line the mailer is writing at
  // the end meanwhile would be cut where the pass met the end; what it adds
  // from here on is carried after the swap, whole lines at a time.
  r.source.Start(r.in.handle, static_cast<uint64_t>(r.sizeBefore));
  return Outcome::Success();
}

// The new log is the user's who runs the program, unless the host can give
// it the old log's owner and group: a mailer that runs as the old log's
// owner could then no longer write the log. Refused before anything is
// created or erased.
Outcome RefuseLostOwner(const Replacement& r) {
  const OwnerCheck check = TheHost().CheckOwnerKept(r.in.handle);
  if (check.kept) return Outcome::Success();
  const std::string_view owner(check.owner), group(check.group);
  PlainWords message;
  message.Add("T-Mail log file ").Quote(r.logName.View()).Add(" belongs to ").Add(owner);
  PlainWords reason;
  if (check.ownerLost) {
    reason.Add("the new log would not be ").Add(owner).Add("'s: run kestravo as ").Add(owner);
    reason.Add(" or as root.");
  } else {
    message.Add(":").Add(group);
    reason.Add("the new log would not be in the group ").Add(group).Add(": run kestravo as root,");
    reason.Add(" or as ").Add(owner).Add(" in the group ").Add(group).Add(".");
  }
  return Outcome::Fatal(message.View(), reason.View());
}

// The old log is erased at the end of the run: a program that still has it
// open for writing would go on writing into a file that no longer exists.
// Such a log is refused as a shared file is under DOS or Windows, and so is
// one that a writer the host cannot see has open. Readers, whoever they
// are, are no reason to refuse.
Outcome RefuseLogOpenForWriting(const Replacement& r) {
  Writer who;
  const Sharing sharing = TheHost().SharingOf(r.in.handle, &who);
  if (sharing != Sharing::kWriter && sharing != Sharing::kBusyUnseen) return Outcome::Success();
  PlainWords reason;
  AddWriter(reason.Quote(r.logName.View()).Add(" is open for writing by "), who);
  return CannotRename(r, reason.View());
}

// ---------------------------------------------------------------------------
// Aside: the new log under the temporary name; the log is not touched.

// Created exclusively and private, it gets the old log's owner, group,
// attributes and mode before its first line; a second run that opens it
// once it has the log's name finds it claimed.
Outcome CreateNewLogAside(Replacement& r) {
  BindName(r.out, r.tempName);
  const int created = RewriteText(r.out);
  if (created != 0) {
    return CannotCreate(SystemRefusal(r.tempName.View(), created, kDirectoryAdvice));
  }
  EnterState(r, LogState::kAside);
  r.newLog = TheHost().StatHandle(r.out.handle);
  if (TheHost().LockFile(r.out.handle) != 0) {
    return CannotCreate(r.tempName,
                        " is held by another run of kestravo; run again when it has ended.");
  }
  return FaultIf(TheHost().CopyOwnership(r.in.handle, r.out.handle), kSiteOwnership);
}

// Both names must still stand for the files this run opened: someone may
// have put another file, or a link, in the place of either.
bool NamesStillOurs(const Replacement& r) {
  return SameFile(TheHost().Stat(r.logName.View()), r.oldLog) &&
         SameFile(TheHost().Stat(r.tempName.View()), r.newLog);
}

Outcome SwapNewLogIn(Replacement& r, Archive& archive) {
  assert(r.state == LogState::kAside);
  if (Outcome o = FaultIf(CommitText(r.out), kSiteCommitOut); !o.Ok()) return o;
  // The dropped lines are on disk before the log that no longer has them.
  if (Outcome o = FinishArchive(archive); !o.Ok()) return o;
  if (!NamesStillOurs(r)) return CannotRename(r);
  // Held while no one else can have it open yet: a program that opens the
  // log once it has the log's name waits until the old log's last lines
  // are carried, so that none of its lines stands before them. A host that
  // cannot hold it lets the program in at once.
  r.newHeld = TheHost().HoldFromOpeners(r.out.handle);
  // The last point at which an interrupt leaves the log as it was.
  if (Outcome o = Interrupts(); !o.Ok()) return o;
  // A swap that fails changes nothing: the log cannot be renamed, as a
  // DOS rename of a file in use cannot. One that stopped half way is
  // finished, or undone with every line a writer added kept.
  const int status =
      TheHost().SwapIn(r.logName.View(), r.tempName.View(), r.backupName.View(), r.out.handle);
  if (status == Host::kOldLogAside) {
    if (Outcome o = FinishHalfSwap(r); !o.Ok()) return o;
  } else if (status != 0) {
    return CannotRename(r);
  }
  EnterState(r, LogState::kSwapped);
  KeepArchive(archive);
  DeferInterrupts();
  r.out.name = r.logName;
  r.in.name = r.backupName;
  return Outcome::Success();
}

// ---------------------------------------------------------------------------
// Swapped: the new log under the log's name. From here nothing goes back,
// and a failure stays the replacement's for good.

// Past the swap the log cannot be put back: a failure there is kept, and
// every later step of the replacement gives it again.
Outcome Settled(Replacement& r, const Outcome& o) {
  const bool pastTheSwap = r.state == LogState::kSwapped || r.state == LogState::kOldLogAside ||
                           r.state == LogState::kReplaced;
  if (!o.Ok() && pastTheSwap && r.failure.Ok()) r.failure = o;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// What the parts share.

Outcome CannotCreate(const PlainWords& reason) {
  return Outcome::Fatal("cannot creating temporary file", reason.View());
}

Outcome CannotCreate(const CountedString& name, std::string_view words) {
  return CannotCreate(PlainWords().Quote(name.View()).Add(words));
}

Outcome BackupExists(const CountedString& name) {
  return Outcome::FatalNaming("backup file ", name.View(), " already exists");
}

Outcome CannotRename(const Replacement& r, std::string_view reason) {
  return Outcome::FatalNaming("cannot rename T-Mail log file ", r.logName.View(), {}, reason);
}

Outcome FaultIf(int status, FaultSite site) {
  return status == 0 ? Outcome::Success() : Outcome::Fault(status, site);
}

void CloseIfOpen(TextFile& f) {
  if (f.mode != FileMode::kClosed) CloseText(f);
  TakeStatus(f);
}

bool HoldsData(const FileInfo& file) { return file.kind == FileKind::kRegular && file.size > 0; }

void EnterState(Replacement& r, LogState state) {
  r.state = state;
  switch (state) {
    case LogState::kUntouched:
    case LogState::kOldLogAside: assert(r.out.mode == FileMode::kClosed); break;
    case LogState::kAside:
    case LogState::kSwapped: {
      assert(r.in.mode == FileMode::kReading && r.out.mode == FileMode::kWriting);
      // A look that fails says nothing; the steps that need it check.
      [[maybe_unused]] const FileInfo open = TheHost().StatHandle(r.in.handle);
      assert(open.kind == FileKind::kMissing || SameFile(open, r.oldLog));
      break;
    }
    case LogState::kReplaced:
      assert(r.in.mode == FileMode::kClosed && r.out.mode == FileMode::kClosed);
      break;
  }
}

void DiscardNewLog(Replacement& r) {
  CloseIfOpen(r.out);
  // A temporary file that cannot be erased is harmless: the next run
  // erases it before it begins.
  TheHost().Erase(r.tempName.View());
}

PlainWords& AddWriter(PlainWords& words, const Writer& who) {
  if (who.process == 0) return words.Add("a process this run cannot see");
  words.Add("process ").Add(IntToText(who.process).View());
  if (who.program[0] != '\0') words.Add(" (").Add(who.program).Add(")");
  return words;
}

// ---------------------------------------------------------------------------
// The steps of the run.

namespace {

// What a run and a dry run do first: find the log, open it (claimed against
// other runs when `claim`), and refuse a log whose owner would be lost and
// an archive that is one of the log's files, before any leftover goes.
Outcome OpenTheLog(const SettingsRecord& settings, Replacement& r, bool claim) {
  if (Outcome o = FindLog(settings, r); !o.Ok()) return o;
  if (Outcome o = OpenOldLog(r, claim); !o.Ok()) return o;
  if (Outcome o = RefuseLostOwner(r); !o.Ok()) return o;
  return RefuseArchiveAmongTheLogs(settings.ArchiveName, r.in.handle, NamesOfTheLog(r));
}

}  // namespace

Outcome OpenLogToLook(const SettingsRecord& settings, Replacement& r) {
  if (Outcome o = OpenTheLog(settings, r, false); !o.Ok()) return o;
  const LogNames logs = NamesOfTheLog(r);
  CountedString backup, temp;
  if (Outcome o = BackupToClear(r, backup); !o.Ok()) return o;
  if (Outcome o = MentionLeftover(backup, "Empty backup file "); !o.Ok()) return o;
  if (Outcome o = TemporaryToClear(r, temp); !o.Ok()) return o;
  if (Outcome o = MentionLeftover(temp, "Unfinished new log "); !o.Ok()) return o;
  if (Outcome o = CheckArchive(settings.ArchiveName, r.in.handle, logs); !o.Ok()) return o;
  return Interrupts();
}

Outcome CloseLogLooked(Replacement& r) {
  CloseText(r.in);
  return FaultIf(TakeStatus(r.in), kSiteCloseIn);
}

Outcome OpenLogs(const SettingsRecord& settings, Replacement& r, Archive& archive) {
  if (Outcome o = OpenTheLog(settings, r, true); !o.Ok()) return o;
  const LogNames logs = NamesOfTheLog(r);
  CountedString backup, temp;
  if (Outcome o = BackupToClear(r, backup); !o.Ok()) return o;
  if (Outcome o = Clear(backup); !o.Ok()) return o;
  if (Outcome o = TemporaryToClear(r, temp); !o.Ok()) return o;
  if (Outcome o = Clear(temp); !o.Ok()) return o;
  if (Outcome o = RefuseLogOpenForWriting(r); !o.Ok()) return o;
  if (Outcome o = Interrupts(); !o.Ok()) return o;
  if (Outcome o = OpenArchive(archive, settings.ArchiveName, r.in.handle, logs); !o.Ok()) {
    return o;
  }
  if (Outcome o = CreateNewLogAside(r); !o.Ok()) return o;
  if (Outcome o = StartArchiveMember(archive, settings.ArchiveName, r.in.handle, r.out.handle);
      !o.Ok()) {
    return o;
  }
  return Interrupts();
}

Outcome CloseLogs(Replacement& r, Archive& archive) {
  if (!r.failure.Ok()) return r.failure;
  if (Outcome o = Interrupts(); !o.Ok()) return o;
  if (Outcome o = Settled(r, SwapNewLogIn(r, archive)); !o.Ok()) return o;
  if (Outcome o = Settled(r, CarryTail(r)); !o.Ok()) return o;
  if (Outcome o = Settled(r, EraseBackup(r)); !o.Ok()) return o;
  // The log is replaced: an interrupt that came since the swap changes
  // nothing now, and the run ends with its summary.
  SettleInterrupts();
  return Settled(r, FaultIf(CommitDirectoryOf(r.logName), kSiteCommitDir));
}

int RestoreLog(Replacement& r, Archive& archive) {
  int status = 0;
  switch (r.state) {
    case LogState::kAside:
      DiscardNewLog(r);
      EnterState(r, LogState::kUntouched);
      status = RestoreArchive(archive);
      break;
    case LogState::kUntouched:
    // The old log holds every line the run dropped.
    case LogState::kOldLogAside: status = RestoreArchive(archive); break;
    case LogState::kSwapped:
    case LogState::kReplaced: break;
  }
  TakeStatus(r.in);
  TakeStatus(r.out);
  return status;
}

void SayWhereTheLogIs(const Replacement& r) {
  switch (r.state) {
    case LogState::kUntouched:
    case LogState::kAside:
      ConsoleWriteAsIs(
          PlainWords().Add("the log ").Quote(r.logName.View()).Add(" is as it was.").View());
      break;
    case LogState::kSwapped: {
      PlainWords words;
      words.Add("the new log is ").Quote(r.logName.View());
      words.Add("; the old log is kept as ").Quote(r.backupName.View());
      if (r.oldKept != Sharing::kNoWriter) AddWriter(words.Add(", open for writing by "), r.keeper);
      ConsoleWriteAsIs(words.Add(".").View());
      break;
    }
    case LogState::kOldLogAside:
      ConsoleWriteAsIs(PlainWords()
                           .Add("the old log is kept as ")
                           .Quote(r.backupName.View())
                           .Add("; ")
                           .Quote(r.logName.View())
                           .Add(" holds the lines added since.")
                           .View());
      break;
    case LogState::kReplaced:
      ConsoleWriteAsIs(
          PlainWords().Add("the log ").Quote(r.logName.View()).Add(" is replaced.").View());
      break;
  }
}

}  // namespace kestravo
