// The replacement of the log by its minimized copy, in place: the old log
// goes to the backup name, the new log is written under the log's own name,
// and the backup is erased last. Until then any failure puts the old log
// back.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/raw_file.h"
#include "runtime/text_file.h"

namespace kestravo {

extern TextFile InLog;   // the old log, read under its backup name
extern TextFile OutLog;  // the new log, written under the log's own name
extern RawFile SizeFile;  // the log as found; it holds the run's claim on it
extern int64_t SizeBefore;
extern int64_t SizeAfter;

// How far the replacement has gone; each state says where the files are.
enum class LogState : uint8_t {
  kUntouched,  // the log under its own name (its read-only mark may be cleared)
  kPrepared,   // and the new log, still empty, under the backup name
  kAtBackup,   // the old log under the backup name, the log's name free
  kReplacing,  // the old log under the backup name, the new log under the log's name
  kReplaced,   // the backup erased: the new log is the log
};

LogState ReplacementState();
// Whether other programs that open the new log wait until it is complete.
bool NewLogHeldAgainstOpeners();

// Forgets any earlier replacement (the program's start).
void StartReplacement();
// Measures the log and takes it from untouched to replacing: InLog open on
// the old log under the backup name, OutLog on the new, empty log under the
// log's name. Ends the program through FatalError when the log cannot be
// had.
void OpenLogs();
// Carries the lines other programs added to the old log meanwhile, commits
// the new log and erases the backup: replacing to replaced.
void CloseLogs();
// Takes the log back to untouched from whatever state it is in, as far as it
// can: 0 when the old log stands under its own name again (or the
// replacement was complete), else the I/O result that kept it from there.
int RestoreLog();

// The backup name beside `logName`: the extension of its last component
// replaced by BAK, or .BAK appended when it has none.
CountedString FormBackupName(const CountedString& logName);
// Whether that name fits in a name's 255 bytes.
bool BackupNameFits(const CountedString& logName);

}  // namespace kestravo
