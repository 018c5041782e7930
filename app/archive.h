// The archive of the lines a run drops: one gzip member per run appended to
// a file, so that zcat gives every run's dropped lines in order. The member
// is complete and on disk before the log is swapped; until then a failure
// or an interrupt leaves the file as it was.
#pragma once

#include <string_view>

#include "app/minimization_pass.h"
#include "app/outcome.h"
#include "runtime/gzip_member.h"
#include "runtime/host.h"

namespace kestravo {

// The names the run gives the log's files: an archive under one of them
// is refused.
struct LogNames {
  std::string_view log, backup, temp;
};

struct Archive;

// Where the pass puts the dropped lines: into the archive's member.
class ArchivingSink final : public LineSink {
 public:
  explicit ArchivingSink(Archive& archive) : LineSink(true), archive_(archive) {}
  void Keep(const unsigned char*, size_t) override {}
  void Drop(const unsigned char* line, uint32_t size, DropReason) override { DropMore(line, size); }
  void DropMore(const unsigned char* bytes, size_t size) override;
  void Stop() override;

 private:
  Archive& archive_;
};

enum class ArchiveState : uint8_t {
  kNone,       // no archive, or this run's member is kept
  kAppending,  // the member being written after what the file held
};

// One run's archive: the file, where this run's member begins, the member.
struct Archive {
  ArchiveState state = ArchiveState::kNone;
  FileHandle handle = kNoHandle;
  bool created = false;  // the file is this run's
  int64_t sizeBefore = 0;
  uint64_t number = 0;  // drawn for this run's member
  CountedString name;   // where the file lies, links followed
  GzipMember member;
  bool dropped = false;  // the member has a line
  ArchivingSink sink{*this};

  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
};

// The archive the settings name is `named`, as the command line gave it; an
// empty name: no archive. Every refusal names it so.
//
// Refuses an archive that is one of the log's files (the log open as
// `log`, or a file under one of `logs`) under any name: the step before any
// of them is touched.
Outcome RefuseArchiveAmongTheLogs(const CountedString& named, FileHandle log, const LogNames& logs);
// Opens or creates the archive and claims it against other runs, waiting a
// while for one that holds it; cuts off what an earlier run left that its
// swap never followed. The created file gets the owner, group and mode of
// the log open as `log`. A fatal error, naming the file, when it cannot be
// had, is one of the log's files, is no gzip file or does not end in a
// whole member, or another run keeps it. Nothing to do without an archive.
Outcome OpenArchive(Archive& archive, const CountedString& named, FileHandle log,
                    const LogNames& logs);
// Starts this run's member, which records the log open as `oldLog` and the
// new log open as `newLog`: the next run tells by them whether the swap
// that followed the member happened.
Outcome StartArchiveMember(Archive& archive, const CountedString& named, FileHandle oldLog,
                           FileHandle newLog);
// For a dry run: the refusals OpenArchive would make, without opening the
// file for writing or claiming it.
Outcome CheckArchive(const CountedString& named, FileHandle log, const LogNames& logs);
// The sink the pass gives dropped lines to; null without an archive.
LineSink* ArchiveSink(Archive& archive);
// Ends the member and syncs the file: the step before the log's swap.
Outcome FinishArchive(Archive& archive);
// The swap is done: the member stays, whatever happens later.
void KeepArchive(Archive& archive);
// Before the swap, after a failure or an interrupt: cuts the file back to
// what it was (erases it when this run created it). 0 or an I/O result.
int RestoreArchive(Archive& archive);

}  // namespace kestravo
