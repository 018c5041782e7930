// The replacement of the log by its minimized copy. The new log is written
// aside under a temporary name while the log keeps its name and its content
// and the mailer goes on appending to it; at the end the two swap names in
// one step, the old log becoming the backup, the lines the mailer added
// meanwhile are carried over, and the backup is erased. Until the swap a
// failure or an interrupt only erases the temporary file: the log was never
// touched.
#pragma once

#include <cstdint>

#include "app/outcome.h"
#include "runtime/counted_string.h"
#include "runtime/host.h"
#include "runtime/line_source.h"
#include "runtime/text_file.h"

namespace kestravo {

// How far the replacement has gone; each state says where the files are.
enum class LogState : uint8_t {
  kUntouched,  // the log under its name; nothing of the run's beside it
  kAside,      // and the new log, being written, under the temporary name
  kSwapped,    // the new log under the log's name, the old log under the backup name
  // The swap stopped half way and could not be undone: the old log under
  // the backup name, the log's name holding only what writers added since.
  kOldLogAside,
  kReplaced,  // the backup erased: the new log is the log
};

struct Archive;
struct SettingsRecord;

// The log's replacement in one run: the two files, their names and how far
// it has gone. After a failure that follows the swap it holds that failure
// for good: nothing can be put back by then, and every later step of the
// replacement gives the failure again instead of going on.
struct Replacement {
  LogState state = LogState::kUntouched;
  bool named = false;     // the log's name is known: a failure's report says where the log is
  CountedString logName;  // the log as it stands on disk, links followed
  CountedString backupName;
  CountedString tempName;
  FileInfo oldLog;                       // the log as opened: the one file this run reads
  FileInfo newLog;                       // the new log as created
  bool newHeld = false;                  // openers of the new log wait until the carry is done
  bool oldHeld = false;                  // writers of the old log wait until it is erased
  Sharing oldKept = Sharing::kNoWriter;  // a writer kept the old log open to the end
  Writer keeper;                         // which, where it was seen
  Outcome failure = Outcome::Success();  // the failure after the swap, once there was one
  TextFile in;        // the old log, read through one descriptor for the whole run
  TextFile out;       // the new log, written under the temporary name
  LineSource source;  // the lines of `in`: as it was when opened, then what was added
  int64_t sizeBefore = 0;
  int64_t sizeAfter = 0;
};

// Finds and opens the log the settings name, makes sure it can be replaced
// and creates the new log aside: untouched to aside. A fatal error when the
// log cannot be had.
Outcome OpenLogs(const SettingsRecord& settings, Replacement& r, Archive& archive);
// For a dry run: finds and opens the log to read it only, refuses what a run
// would refuse and says what a run would erase, and changes nothing.
Outcome OpenLogToLook(const SettingsRecord& settings, Replacement& r);
Outcome CloseLogLooked(Replacement& r);
// Swaps the complete new log in, carries the lines other programs added to
// the old log meanwhile and erases the backup: aside to replaced.
Outcome CloseLogs(Replacement& r, Archive& archive);
// What a failure or an interrupt leaves: before the swap the temporary file
// is erased and the log is as it was; after it, nothing goes back (the
// plain-words line after the error report names both logs). 0, or the I/O
// result of a step that failed.
int RestoreLog(Replacement& r, Archive& archive);
// The end of the plain-words line after a run-time error or an interrupt,
// written to the console: where the log is.
void SayWhereTheLogIs(const Replacement& r);

}  // namespace kestravo
