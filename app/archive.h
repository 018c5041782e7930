// The archive of the lines a run drops: one gzip member per run appended to
// a file, so that zcat gives every run's dropped lines in order. The member
// is complete and on disk before the log is swapped; until then a failure
// or an interrupt leaves the file as it was.
#pragma once

#include <string_view>

#include "app/minimization_pass.h"
#include "runtime/host.h"

namespace kestravo {

// Forgets an archive of an earlier run (the program's start).
void ForgetArchive();
// The names the run gives the log's files: an archive under one of them
// is refused.
struct LogNames {
  std::string_view log, backup, temp;
};

// Refuses, through FatalError, an archive that is one of the log's files
// (the log open as `log`, or a file under one of `logs`) under any name:
// the step before any of them is touched.
void RefuseArchiveAmongTheLogs(FileHandle log, const LogNames& logs);
// Opens or creates the archive Settings name and claims it against other
// runs, waiting a while for one that holds it; cuts off what an earlier
// run left that its swap never followed. The created file gets the owner,
// group and mode of the log open as `log`. Ends the program through
// FatalError, naming the file, when it cannot be had, is one of the log's
// files, is no gzip file or does not end in a whole member, or another run
// keeps it. Nothing to do without an archive.
void OpenArchive(FileHandle log, const LogNames& logs);
// Starts this run's member, which records the log open as `oldLog` and the
// new log open as `newLog`: the next run tells by them whether the swap
// that followed the member happened.
void StartArchiveMember(FileHandle oldLog, FileHandle newLog);
// For a dry run: the refusals OpenArchive would make, without opening the
// file for writing or claiming it.
void CheckArchive(FileHandle log, const LogNames& logs);
// The sink the pass gives dropped lines to; null without an archive.
LineSink* ArchiveSink();
// Ends the member and syncs the file: the step before the log's swap.
void FinishArchive();
// The swap is done: the member stays, whatever happens later.
void KeepArchive();
// Before the swap, after a failure or an interrupt: cuts the file back to
// what it was (erases it when this run created it). 0 or an I/O result.
int RestoreArchive();

}  // namespace kestravo
