// After the swap: the lines writers added to the old log meanwhile are
// carried to the new log, in rounds and then with the old log held from
// writers, and the old log is erased. Nothing goes back from here.

#include <cassert>

#include "app/log_sinks.h"
#include "app/replacement_parts.h"
#include "runtime/file_access.h"
#include "runtime/host.h"
#include "runtime/io_status.h"

namespace kestravo {

namespace {

constexpr uint16_t kModule = 0x0007;
constexpr FaultSite kSiteCloseIn = Site(kModule, 0x0051);
constexpr FaultSite kSiteCloseOut = Site(kModule, 0x0052);
constexpr FaultSite kSiteEraseBackup = Site(kModule, 0x0054);
constexpr FaultSite kSiteLateLines = Site(kModule, 0x0055);
constexpr FaultSite kSiteBackupHeld = Site(kModule, 0x0057);
constexpr FaultSite kSiteCommitCarried = Site(kModule, 0x0058);

// Rounds of carrying late lines, each ended by a sync: a writer that never
// pauses gets this many, then the old log is held from writers for the
// last.
constexpr int kCarryRounds = 4;
// Holds of the old log taken again for a program that came to write it.
constexpr int kHolds = 3;

// Lines a program added to the old log after the run opened it, or wrote
// into it after opening it just before the swap, are copied as they stand:
// they are the newest of the log, and neither rule looks back at lines
// already written. A line still being written waits for the next round,
// unless this is the last. Whether a line was carried.
Outcome CarryLateLines(Replacement& r, bool last, bool& carried) {
  NewLogSink sink(r.out, nullptr, kSiteLateLines);
  r.source.Extend(UINT64_MAX);
  SourceLine line;
  carried = false;
  auto keep = [&sink](const unsigned char* bytes, size_t size) { sink.Keep(bytes, size); };
  while (sink.Failure().status == 0 && r.source.Next(line, last) &&
         r.source.PutWhole(line.at, line.End(), keep)) {
    carried = true;
  }
  if (r.source.Failure() != 0) return Outcome::Fault(r.source.Failure(), kSiteLateLines);
  return FaultIf(sink.Failure().status, sink.Failure().site);
}

Outcome CommitNewLog(Replacement& r) { return FaultIf(CommitText(r.out), kSiteCommitCarried); }

// Rounds while writers that opened the old log before the swap may still
// add to it; then the old log is held from writers, which gives a moment in
// which none has it open and keeps any other from opening it until it is
// erased, and the last round takes what stands. Programs that open the log
// by name wait for the new log until then, where the host can make them.
// A writer that keeps the old log open all through the hold's wait keeps
// it: the run ends with both logs, and nothing it writes is lost.
Outcome CarryRounds(Replacement& r) {
  bool more = true;
  for (int round = 0; more && round < kCarryRounds; ++round) {
    bool carried = false;
    if (Outcome o = CarryLateLines(r, false, carried); !o.Ok()) return o;
    more = carried || r.source.Pending();
    if (Outcome o = CommitNewLog(r); !o.Ok()) return o;
  }
  bool kept = false;
  for (int hold = 0; hold < kHolds; ++hold) {
    r.oldKept = TheHost().HoldFromWriters(r.in.handle, r.backupName.View(), &r.keeper);
    r.oldHeld = r.oldKept == Sharing::kNoWriter;
    kept = r.oldKept == Sharing::kWriter || r.oldKept == Sharing::kBusyUnseen;
    if (!kept) r.oldKept = Sharing::kNoWriter;
    // A line its writer is still at stays in the old log, whole.
    bool carried = false;
    if (Outcome o = CarryLateLines(r, !kept, carried); !o.Ok()) return o;
    if (carried) {
      if (Outcome o = CommitNewLog(r); !o.Ok()) return o;
    }
    // A program that came to open the old log for writing meanwhile (by
    // the backup's name) would write into the erased file: it is let in,
    // and what it writes is carried once it has closed the file again.
    if (!r.oldHeld || !TheHost().WriterWaits(r.in.handle)) break;
    TheHost().LetGo(r.in.handle);
    r.oldHeld = false;
  }
  return kept ? Outcome::Fault(kIoAccessDenied, kSiteBackupHeld) : Outcome::Success();
}

}  // namespace

Outcome CarryTail(Replacement& r) {
  assert(r.state == LogState::kSwapped);
  const Outcome carried = CarryRounds(r);
  // Whatever the rounds came to, a program waiting to open the new log is
  // let in.
  if (r.newHeld) {
    TheHost().LetGo(r.out.handle);
    r.newHeld = false;
  }
  return carried;
}

Outcome EraseBackup(Replacement& r) {
  assert(r.state == LogState::kSwapped);
  // The sizes of what this run really read and wrote.
  const FileInfo old = TheHost().StatHandle(r.in.handle);
  r.sizeBefore = old.size;
  r.sizeAfter = TheHost().StatHandle(r.out.handle).size;
  // A held old log is erased before this run lets go of it: a writer that
  // tries to open it meanwhile gets in only once it has no name.
  if (!r.oldHeld) {
    CloseText(r.in);
    if (Outcome o = FaultIf(TakeStatus(r.in), kSiteCloseIn); !o.Ok()) return o;
  }
  CloseText(r.out);
  if (Outcome o = FaultIf(TakeStatus(r.out), kSiteCloseOut); !o.Ok()) return o;
  // Only the old log goes: a file someone else put under the backup name
  // since the swap is not ours.
  const FileInfo backup = TheHost().Stat(r.backupName.View());
  if (SameFile(backup, r.oldLog)) {
    const int status = TheHost().Erase(r.backupName.View());
    if (status != 0) return Outcome::Fault(status, kSiteEraseBackup);
  } else if (backup.kind == FileKind::kMissing && old.links > 0) {
    // The old log still has a name, and the backup name cannot be looked
    // at: it stays, and the run does not end as if the log were replaced.
    return Outcome::Fault(kIoDeviceGeneral, kSiteEraseBackup);
  }
  if (r.oldHeld) {
    TheHost().LetGo(r.in.handle);
    r.oldHeld = false;
    // Only read, and erased: its close has nothing left to lose.
    CloseIfOpen(r.in);
  }
  EnterState(r, LogState::kReplaced);
  return Outcome::Success();
}

}  // namespace kestravo
