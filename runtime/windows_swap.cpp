// Renames, and the swap of a new log for the old one through ReplaceFileW.

#include <cstdint>

#include "runtime/io_status.h"
#include "runtime/windows_internal.h"

namespace kestravo {

namespace {

// How long a file another program holds for a moment is waited for.
constexpr int kTries = 50;
constexpr DWORD kPauseMs = 20;

}  // namespace

int WindowsHost::Rename(std::string_view from, std::string_view to, bool replace) {
  WidePath src(from), dst(to);
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (replace) flags |= MOVEFILE_REPLACE_EXISTING;
  for (int i = 0;; ++i) {
    if (MoveFileExW(src.text, dst.text, flags)) return 0;
    const DWORD err = GetLastError();
    // A mailer holds its log, without letting it be renamed, while it adds
    // a line.
    if (err != ERROR_SHARING_VIOLATION || i + 1 == kTries) return IoCodeFromWinError(err);
    Sleep(kPauseMs);
  }
}

namespace {

// Opens `path` again into the slot `h`, as the new log was opened, and
// claims it again against other runs.
void Reopen(FileHandle h, const wchar_t* path) {
  HANDLE native = CreateFileW(path, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  g_handles[h] = native == INVALID_HANDLE_VALUE ? nullptr : native;
  if (g_handles[h] != nullptr) ClaimAgainstOtherRuns(native);
}

// The failures of ReplaceFileW that leave both files under their names and
// may pass: another program held the log, or the new log, for a moment.
bool MayPass(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
         err == ERROR_UNABLE_TO_REMOVE_REPLACED || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// 0, or the error of the last call. A failure that may pass is tried again
// for about a second, as long as the old log still stands under its name.
DWORD ReplaceWithRetries(WindowsHost& host, const wchar_t* logPath, const wchar_t* freshPath,
                         const wchar_t* backupPath, std::string_view log, const FileInfo& oldLog) {
  DWORD err = 0;
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) Sleep(kPauseMs);
    if (ReplaceFileW(logPath, freshPath, backupPath,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                     nullptr)) {
      return 0;
    }
    err = GetLastError();
    if (!MayPass(err) || !SameFile(host.Stat(log), oldLog)) break;
  }
  return err;
}

}  // namespace

// ReplaceFileW does the swap in one call, the old log going to the backup
// name; the new log must not be open for it, not even by this program, so
// its handle is closed for the call and opened again after. It cannot while
// another program has the log open without delete sharing (most programs
// open files so): that is retried for a while, as such a program holds a
// log only for a line. A read-only log cannot be replaced; its mark is
// cleared for the call and set again on the old log should it fail.
//
// The call is two renames, and the log's name stands empty between them: a
// mailer that opens its log with OPEN_ALWAYS may create it just then, and
// the new log cannot follow (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2). What a
// failure left is not taken from its code: the files under the names tell.
int WindowsHost::SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
                        FileHandle freshHandle) {
  WidePath logPath(log), freshPath(fresh), backupPath(backup);
  if (GetFileAttributesW(backupPath.text) != INVALID_FILE_ATTRIBUTES) return kIoAccessDenied;
  if (freshHandle <= 2 || freshHandle >= kHandleSlots || g_handles[freshHandle] == nullptr) {
    return kIoInvalidHandle;
  }
  const FileInfo oldLog = Stat(log);
  const FileInfo newLog = InfoOf(g_handles[freshHandle]);
  const DWORD attr = GetFileAttributesW(logPath.text);
  if (attr == INVALID_FILE_ATTRIBUTES) return LastIoCode();
  const bool readOnly = (attr & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !SetFileAttributesW(logPath.text, attr & ~FILE_ATTRIBUTE_READONLY)) {
    return LastIoCode();
  }
  CloseHandle(g_handles[freshHandle]);
  g_handles[freshHandle] = nullptr;
  const DWORD err =
      ReplaceWithRetries(*this, logPath.text, freshPath.text, backupPath.text, log, oldLog);
  int status = 0;
  bool oldAtBackup = err == 0;
  if (err != 0) {
    oldAtBackup = SameFile(Stat(backup), oldLog);
    if (oldAtBackup && SameFile(Stat(log), newLog)) {
      status = 0;  // failed in a step after both names were right
    } else if (oldAtBackup) {
      status = kOldLogAside;
    } else if (MayPass(err)) {
      status = kIoAccessDenied;
    } else {
      status = IoCodeFromWinError(err, true);
    }
  }
  if (readOnly && status != 0)
    SetFileAttributesW(oldAtBackup ? backupPath.text : logPath.text, attr);
  Reopen(freshHandle, status == 0 ? logPath.text : freshPath.text);
  return status;
}

// The file under `to` gets `keep` as a second name first; the replace
// cannot while another program has it open, which a mailer does only for a
// line.
int WindowsHost::ReplaceKeeping(std::string_view from, std::string_view to, std::string_view keep) {
  WidePath fromPath(from), toPath(to), keepPath(keep);
  if (GetFileAttributesW(keepPath.text) != INVALID_FILE_ATTRIBUTES) return kIoAccessDenied;
  if (!CreateHardLinkW(keepPath.text, toPath.text, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return kIoAccessDenied;
    if (err != ERROR_FILE_NOT_FOUND) return kNotSupported;
    // Nothing under `to` to keep: it takes `from` only while still free.
    if (MoveFileExW(fromPath.text, toPath.text, MOVEFILE_WRITE_THROUGH)) return 0;
    return LastIoCode();
  }
  DWORD err = 0;
  for (int i = 0; i < 20 * kTries; ++i) {
    if (i > 0) Sleep(1);
    if (MoveFileExW(fromPath.text, toPath.text,
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) break;
  }
  DeleteFileW(keepPath.text);
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ? kIoAccessDenied
                                                                      : IoCodeFromWinError(err);
}

}  // namespace kestravo
