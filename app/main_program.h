// The run of the program: banner, settings, replacing the log by its
// minimized copy, and the summary.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/counted_string.h"
#include "runtime/raw_file.h"
#include "runtime/text_file.h"

namespace kestravo {

extern TextFile InLog;   // the old log, read under its backup name
extern TextFile OutLog;  // the new log, written under the log's own name
extern RawFile SizeFile;
extern bool LogAtBackup;
extern bool NewLogCreated;
extern int64_t SizeBefore;
extern int64_t SizeAfter;

// Starts the runtime modules on the installed host and zeroes the program's
// state; RunProgram then does the whole run and never returns.
void StartProgram();
[[noreturn]] void RunProgram();

void ShowBanner();
void OpenLogs();
void CloseLogs();
[[noreturn]] void FatalError(const CountedString& message);
[[noreturn]] void FatalError(std::string_view message);
// The access-denied error for a log whose name, or its backup's, would not
// fit in a name; it names the log as the command line gave it.
[[noreturn]] void LogNameTooLong();

// The backup name beside `logName`: the extension of its last component
// replaced by BAK, or .BAK appended when it has none.
CountedString FormBackupName(const CountedString& logName);
// Whether that name fits in a name's 255 bytes.
bool BackupNameFits(const CountedString& logName);
// SizeAfter as a percentage saved of SizeBefore, rounded; 0 for an empty log.
int32_t SavedPercent(int64_t before, int64_t after);
void WriteSummary();

}  // namespace kestravo
