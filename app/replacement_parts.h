// What the parts of the log's replacement share: the refusals they make in
// the same words, the states' checks, and the steps on each side of the
// swap that more than one part takes.
#pragma once

#include <string_view>

#include "app/log_replacement.h"
#include "app/outcome.h"
#include "app/plain_words.h"

namespace kestravo {

// The temporary file (or the backup on its way) cannot be made: the
// message stays as it always read, the reason names the file.
Outcome CannotCreate(const PlainWords& reason);
Outcome CannotCreate(const CountedString& name, std::string_view words);
Outcome BackupExists(const CountedString& name);
Outcome CannotRename(const Replacement& r, std::string_view reason = {});

// A failure of a host call at `site`; success for 0.
Outcome FaultIf(int status, FaultSite site);
// Closes `f` when it is open; what the close said is forgotten.
void CloseIfOpen(TextFile& f);
bool HoldsData(const FileInfo& file);

constexpr std::string_view kDirectoryAdvice =
    "the user who runs kestravo must be able to create and erase files in the log's directory";

// Enters `state`, checking in the debug and sanitizer builds what it
// promises of the two files.
void EnterState(Replacement& r, LogState state);
// Closes the new log and erases it: the log was never touched.
void DiscardNewLog(Replacement& r);

// A leftover of an earlier run that must go before this one can begin:
// a backup that holds nothing, or a new log it did not finish. Its name as
// spelt on disk, or an empty name; a fatal error when what is there may be
// the only copy of a log, or is in the way.
Outcome BackupToClear(const Replacement& r, CountedString& leftover);
Outcome TemporaryToClear(const Replacement& r, CountedString& leftover);
Outcome Clear(const CountedString& name);
// What a dry run says of a leftover a run would erase.
Outcome MentionLeftover(const CountedString& name, std::string_view what);

// Who has a file open for writing, in words: "process 1234 (tmail)", or a
// process the host could not see.
PlainWords& AddWriter(PlainWords& words, const Writer& who);

// Swapped: carries the lines other programs added to the old log since the
// run opened it, then erases it (swapped to replaced).
Outcome CarryTail(Replacement& r);
Outcome EraseBackup(Replacement& r);

// The swap stopped half way with the old log under the backup name: the
// new log takes the log's name where it is free, or the old log goes back
// under it with the lines writers put there since; the run then ends with
// the outcome this gives.
Outcome FinishHalfSwap(Replacement& r);

}  // namespace kestravo
