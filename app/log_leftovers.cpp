// What earlier runs left beside the log: a backup, a new log they did not
// finish. A backup that holds data may be the only copy of a log from a run
// that was killed and is never emptied; a file under the temporary name is
// always such a new log and goes. Both are looked for in any letter case,
// as a DOS disk would find them.

#include "app/dos_names.h"
#include "app/replacement_parts.h"
#include "runtime/console.h"
#include "runtime/host.h"

namespace kestravo {

namespace {

constexpr FaultSite kSiteMention = Site(0x0007, 0x0056);

}  // namespace

Outcome BackupToClear(const Replacement& r, CountedString& leftover) {
  leftover = CountedString{};
  if (SameNameCaseBlind(r.backupName.View(), r.logName.View())) {
    return CannotCreate(r.logName, " would be its own backup; give the log another name.");
  }
  const BackupOnDisk found = FindBackupCaseBlind(r.backupName);
  if (found.several) return BackupExists(r.backupName);
  const FileInfo backup = TheHost().Stat(found.name.View());
  if (backup.kind == FileKind::kMissing) return Outcome::Success();
  if (SameFile(r.oldLog, backup)) {
    // A run killed between linking the backup name and renaming the new
    // log over the log's name leaves the log under both names; a third
    // name is not one of ours.
    if (backup.links != 2) {
      return CannotCreate(found.name, " is one more name of the log, not one kestravo left.");
    }
  } else {
    if (HoldsData(backup)) return BackupExists(found.name);
    if (backup.kind != FileKind::kRegular) {
      // A directory or a device under the very name cannot be made a
      // backup; in another spelling it is not in the way.
      if (found.name.View() == r.backupName.View()) {
        return CannotCreate(found.name, backup.kind == FileKind::kDirectory
                                            ? " is a directory; move it out of the way."
                                            : " is not a regular file; move it out of the way.");
      }
      return Outcome::Success();
    }
  }
  leftover = found.name;
  return Outcome::Success();
}

Outcome TemporaryToClear(const Replacement& r, CountedString& leftover) {
  leftover = CountedString{};
  if (SameNameCaseBlind(r.tempName.View(), r.logName.View())) {
    return CannotCreate(r.logName, " has the temporary file's name; give the log another name.");
  }
  const BackupOnDisk found = FindBackupCaseBlind(r.tempName);
  if (found.several) {
    return CannotCreate(r.tempName, " is there in more than one spelling; erase them.");
  }
  const FileInfo temp = TheHost().Stat(found.name.View());
  if (temp.kind == FileKind::kMissing) return Outcome::Success();
  if (temp.kind == FileKind::kDirectory) {
    return CannotCreate(found.name, " is a directory; move it out of the way.");
  }
  if (temp.kind != FileKind::kRegular) {
    return CannotCreate(found.name, " is not a regular file; move it out of the way.");
  }
  if (SameFile(temp, r.oldLog)) return CannotCreate(found.name, " is one more name of the log.");
  leftover = found.name;
  return Outcome::Success();
}

Outcome Clear(const CountedString& name) {
  if (name.len == 0) return Outcome::Success();
  const int status = TheHost().Erase(name.View());
  if (status != 0) return CannotCreate(SystemRefusal(name.View(), status, kDirectoryAdvice));
  return Outcome::Success();
}

Outcome MentionLeftover(const CountedString& name, std::string_view what) {
  if (name.len == 0) return Outcome::Success();
  ConsoleWriteAsIs(PlainWords().Add(what).Quote(name.View()).Add(" would be erased.").View());
  WriteEol(Console);
  return ConsoleOutcome(kSiteMention);
}

}  // namespace kestravo
