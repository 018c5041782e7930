// What the parts of the Windows host share among themselves; nothing outside
// runtime/windows_*.cpp includes this.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string_view>

#include "runtime/windows_host.h"

namespace kestravo {

// The program's handles are small numbers, as on DOS: 0..2 the standard
// streams, the rest slots of this table.
constexpr int kHandleSlots = 64;
extern HANDLE g_handles[kHandleSlots];

HANDLE Native(FileHandle h);

// A DOS-form name as Windows takes it.
struct WidePath {
  wchar_t text[kMaxStr + 1];
  explicit WidePath(std::string_view name) {
    WideNameOf(name.size() < kMaxStr ? name : name.substr(0, kMaxStr), text);
  }
};

inline int LastIoCode(bool writing = false) { return IoCodeFromWinError(GetLastError(), writing); }

// Every opener may read and write beside us, and rename or delete the file:
// the program renames the log it holds open itself. A second run is kept
// off the log by LockFile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileInfo InfoOf(HANDLE h);

// Locks the file of `native` against other runs: 0, or kIoAccessDenied
// while another run holds it.
int ClaimAgainstOtherRuns(HANDLE native);

// A hold of a file against writers: a second handle on it that lets others
// read it but neither write nor erase it. Windows grants it only while no
// handle on the file is open for writing, and while it is open refuses
// every open for writing with a sharing violation. The run holds one file
// at a time, the old log.
struct WriterHold {
  FileHandle of = kNoHandle;  // the program's handle whose file is held
  HANDLE native = nullptr;
  bool erased = false;  // the file was erased through the hold
};
extern WriterHold g_hold;

void EndHold();

// Puts back the console's mode as the run found it; the program's every
// way out calls it.
void GiveBackConsole();

}  // namespace kestravo
