// The archive's own bytes around each run's member: where it begins and
// what it records of its run, the marks after it, and how an archive ends.
#pragma once

#include <cstdint>

#include "runtime/host.h"

namespace kestravo {

// A run's member's extra field, and the empty member of each mark after it.
constexpr uint32_t kMemberField = 56;
constexpr uint32_t kEndMark = 50;

// What a run's member records of its run.
struct RunRecord {
  uint64_t offset = 0, number = 0;
  FileInfo oldLog, newLog;  // device and inode only
};

void MemberField(unsigned char (&field)[kMemberField], const RunRecord& run);
// The mark at `at` after the member that began at `offset`, drawn
// `number`; with `kept`, the mark that says its run's swap was done.
void EndMark(unsigned char (&mark)[kEndMark], uint64_t offset, uint64_t at, uint64_t number,
             bool kept = false);

// What the archive holds at its end, as the run found it.
struct Ending {
  bool garbage = false;  // no run of ours can append after what is there
  bool unread = false;   // a member could not be read (zlib was refused memory, or a read failed)
  int64_t cut = -1;      // where an earlier run's member begins that must go; -1: none
};

// How the archive of `size` bytes open as `h` ends, the log open as `log`
// telling whether a run's swap happened.
Ending EndingOf(FileHandle h, int64_t size, FileHandle log);

}  // namespace kestravo
