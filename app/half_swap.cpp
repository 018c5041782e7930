// The swap that stopped half way: the host renamed the old log to the
// backup name but could not give the new log the log's name, and a writer
// may have created that name since. The run ends with the log whole under
// its name wherever it can, and never with a writer's lines lost.

#include <cstring>

#include "app/replacement_parts.h"
#include "runtime/host.h"

namespace kestravo {

namespace {

// The swap stopped half way with the log's name empty: the new log takes
// it now. Whether it did.
bool NewLogFollows(const Replacement& r) {
  if (TheHost().Stat(r.logName.View()).kind != FileKind::kMissing) return false;
  return TheHost().Rename(r.tempName.View(), r.logName.View(), false) == 0;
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
bool PutOldLogBack(Replacement& r) {
  Host& host = TheHost();
  // The temporary name takes each writer's file off the log's name, whole.
  DiscardNewLog(r);
  EnterState(r, LogState::kOldLogAside);
  uint16_t attr = 0;
  const bool readOnly = host.GetAttr(r.backupName.View(), &attr) == 0 && (attr & 1) != 0;
  if (readOnly && host.SetAttr(r.backupName.View(), attr & ~1) != 0) return false;
  FileHandle old = kNoHandle;
  if (host.Open(r.backupName.View(), OpenMode::kAppend, &old) != 0) old = kNoHandle;
  bool back = false;
  int held = 0;  // rounds in which a writer held its file past the host's wait
  for (int round = 0; !back && round < kPutBackRounds; ++round) {
    bool moved = false;  // a writer's file is under the temporary name
    const int status = old == kNoHandle ? Host::kNotSupported
                                        : host.ReplaceKeeping(r.backupName.View(), r.logName.View(),
                                                              r.tempName.View());
    if (status == 0) {
      back = true;
      moved = host.Stat(r.tempName.View()).kind != FileKind::kMissing;
    } else if (status != Host::kNotSupported) {
      // The name may also have been taken the moment it was found empty.
      if (++held == 3) break;
      continue;
    } else if (host.Stat(r.logName.View()).kind == FileKind::kMissing) {
      back = host.Rename(r.backupName.View(), r.logName.View(), false) == 0;
    } else if (old == kNoHandle || host.Rename(r.logName.View(), r.tempName.View(), false) != 0) {
      break;  // the writer's file cannot be moved: more rounds would not help
    } else {
      // The old log takes the name at once, before the writer creates it
      // again; the writer's lines follow it under either name.
      back = host.Rename(r.backupName.View(), r.logName.View(), false) == 0;
      moved = true;
    }
    if (moved && !MoveFileTo(r.tempName, old)) break;
  }
  if (old != kNoHandle) host.Close(old);
  if (readOnly) host.SetAttr((back ? r.logName : r.backupName).View(), attr);
  if (back) EnterState(r, LogState::kUntouched);
  return back;
}

// The plain-words line after a swap that stopped half way and was not
// finished.
Outcome HalfSwapFailed(const Replacement& r, bool back) {
  PlainWords words;
  words.Add("another program created the log ").Quote(r.logName.View());
  if (back) {
    words.Add(
        " again during the swap; the old log is back under its name, that program's lines at "
        "its end.");
  } else {
    words.Add(" again during the swap; the old log is kept as ").Quote(r.backupName.View());
    words.Add(", and the lines added since are under the log's name: join the two.");
  }
  return CannotRename(r, words.View());
}

}  // namespace

Outcome FinishHalfSwap(Replacement& r) {
  if (NewLogFollows(r)) return Outcome::Success();
  return HalfSwapFailed(r, PutOldLogBack(r));
}

}  // namespace kestravo
