// The program's own file operations: each returns its I/O result (0 for
// success) and leaves IoStatus at 0, so callers decide what a failure means.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/raw_file.h"
#include "runtime/text_file.h"

namespace kestravo {

constexpr int kAttrStackSlots = 50;
struct AttrStackState {
  uint8_t count = 0;
  uint16_t entries[kAttrStackSlots + 1] = {};  // slots 1..50
};
extern AttrStackState AttrStack;

// Attribute words.
constexpr uint16_t kAttrReadOnly = 1, kAttrHidden = 2, kAttrSystem = 4,
                   kAttrDirectory = 16, kAttrArchive = 32;

void StartFileAccess();
uint16_t GetAttr(const CountedString& name);  // 0 when it cannot be examined
void SetAttr(const CountedString& name, uint16_t attr);

// Open after clearing the file's attributes, saving the old word on AttrStack.
int OpenClearAttr(RawFile& f);
int OpenTextClearAttr(TextFile& f);
int RewriteText(TextFile& f, bool exclusive = false);
// Opens the file of a bound name for reading, only if it is a regular file
// and the name's last component is not a link.
int OpenTextFileOnly(TextFile& f);

// Erasing and renaming the file of a bound name. Erase and Rename record a
// failure in IoStatus, for a guarded call; EraseFile and RenameFile are the
// same operations giving their result instead. A rename never replaces a
// file already under the new name; on success the file variable takes the
// new name, so later operations on it use it.
void Erase(TextFile& f);
int EraseFile(TextFile& f);
void Rename(TextFile& f, const CountedString& newName);
int RenameFile(TextFile& f, const CountedString& newName);
// Renames the file over `target`, replacing what stands there in one step:
// the target's name never stands empty.
int RenameOver(TextFile& f, const CountedString& target);
// Inline, since they run for every line of the log.
inline int ReadLine(TextFile& f, CountedString& line) {
  ReadLineText(f, line);
  return TakeIoStatus();
}
inline int WriteLine(TextFile& f, const CountedString& line) {
  WriteLineText(f, line);
  return TakeIoStatus();
}
// Puts the buffer out and has the host commit the file to stable storage.
int CommitText(TextFile& f);
int CommitDirectoryOf(const CountedString& name);

// Answers how a failed allocation is treated: 1, the allocation yields null.
int AllocFailHook(size_t requested);

}  // namespace kestravo
