// The replacement of the log by its minimized copy. The new log is written
// aside under a temporary name while the log keeps its name and its content
// and the mailer goes on appending to it; at the end the two swap names in
// one step, the old log becoming the backup, the lines the mailer added
// meanwhile are carried over, and the backup is erased. Until the swap a
// failure or an interrupt only erases the temporary file: the log was never
// touched.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/line_source.h"
#include "runtime/text_file.h"

namespace kestravo {

extern TextFile InLog;        // the old log, read through one descriptor for the whole run
extern TextFile OutLog;       // the new log, written under the temporary name
extern LineSource LogSource;  // the lines of InLog: as it was when opened, then what was added
extern int64_t SizeBefore;
extern int64_t SizeAfter;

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

LogState ReplacementState();

// Forgets any earlier replacement (the program's start).
void StartReplacement();
// Finds and opens the log, makes sure it can be replaced and creates the
// new log aside: untouched to aside. Ends the program through FatalError
// when the log cannot be had.
void OpenLogs();
// For a dry run: finds and opens the log to read it only, refuses what a run
// would refuse and says what a run would erase, and changes nothing.
void OpenLogToLook();
void CloseLogLooked();
// Swaps the complete new log in, carries the lines other programs added to
// the old log meanwhile and erases the backup: aside to replaced.
void CloseLogs();
// What a failure or an interrupt leaves: before the swap the temporary file
// is erased and the log is as it was; after it, nothing goes back (the
// plain-words line after the error report names both logs). 0, or the I/O
// result of a step that failed.
int RestoreLog();

// The backup name beside `logName`: the extension of its last component
// replaced by BAK, or .BAK appended when it has none.
CountedString FormBackupName(const CountedString& logName);
// The temporary name of the new log, formed the same way with $$$.
CountedString FormTemporaryName(const CountedString& logName);
// Whether those names fit in a name's 255 bytes.
bool BackupNameFits(const CountedString& logName);

}  // namespace kestravo
