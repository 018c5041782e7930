// Files and the program's handles on them: opening, reading, writing,
// flushing, sizes, erasing, and the lock that keeps a second run off a log.

#include <cstring>

#include "runtime/code_page.h"
#include "runtime/io_status.h"
#include "runtime/windows_internal.h"

namespace kestravo {

HANDLE g_handles[kHandleSlots];

HANDLE Native(FileHandle h) {
  if (h < 0 || h >= kHandleSlots) return INVALID_HANDLE_VALUE;
  if (h <= 2) {
    static const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    return GetStdHandle(kStd[h]);
  }
  return g_handles[h] != nullptr ? g_handles[h] : INVALID_HANDLE_VALUE;
}

FileInfo InfoOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bhfi;
  FileInfo info;
  if (!GetFileInformationByHandle(h, &bhfi)) {
    info.kind = FileKind::kOther;  // devices such as NUL tell nothing of themselves
    return info;
  }
  if (bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::kDirectory;
  } else {
    info.kind = GetFileType(h) == FILE_TYPE_DISK ? FileKind::kRegular : FileKind::kOther;
  }
  info.size = (static_cast<int64_t>(bhfi.nFileSizeHigh) << 32) | bhfi.nFileSizeLow;
  info.device = bhfi.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(bhfi.nFileIndexHigh) << 32) | bhfi.nFileIndexLow;
  return info;
}

namespace {

// Slots whose every write goes to the end of the file as it then is.
bool g_toTheEnd[kHandleSlots];

FileHandle Adopt(HANDLE native) {
  for (int h = 3; h < kHandleSlots; ++h) {
    if (g_handles[h] == nullptr) {
      g_handles[h] = native;
      return h;
    }
  }
  return kNoHandle;
}

}  // namespace

void WideNameOf(std::string_view name, wchar_t* out) {
  size_t i = 0;
  for (; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    out[i] = b == '/' ? L'\\' : static_cast<wchar_t>(UnicodeOfCp866(b));
  }
  out[i] = L'\0';
}

int WindowsHost::Open(std::string_view name, OpenMode mode, FileHandle* out) {
  WidePath path(name);
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kRead: break;
    case OpenMode::kCreateExclusive:
      // Written aside under a name of its own: once it has the log's name,
      // the mailer must be able to open it for writing beside us.
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case OpenMode::kReadFileOnly: break;
    case OpenMode::kReadAppendFileOnly:
      // Write access, not append data alone: Truncate needs it. Every write
      // still goes to the end (see Write).
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    case OpenMode::kAppend:
      // Append data only: every write lands at the end as the file then is.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      break;
  }
  HANDLE h = CreateFileW(path.text, access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastIoCode();
  const bool fileOnly = mode == OpenMode::kReadFileOnly || mode == OpenMode::kReadAppendFileOnly;
  if (fileOnly && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return kIoAccessDenied;
  }
  FileHandle slot = Adopt(h);
  if (slot == kNoHandle) {
    CloseHandle(h);
    return kIoTooManyFiles;
  }
  g_toTheEnd[slot] = mode == OpenMode::kCreateExclusive || mode == OpenMode::kReadAppendFileOnly;
  *out = slot;
  return 0;
}

int WindowsHost::Read(FileHandle h, void* buf, size_t size, size_t* got) {
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD n = 0;
  *got = 0;
  if (!ReadFile(Native(h), buf, chunk, &n, nullptr)) {
    DWORD err = GetLastError();
    // The writer of a pipe has gone: that is the end of the input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
    return IoCodeFromWinError(err);
  }
  *got = n;
  return 0;
}

int WindowsHost::ReadAt(FileHandle h, int64_t offset, void* buf, size_t size, size_t* got) {
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD n = 0;
  *got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  if (!ReadFile(Native(h), buf, chunk, &n, &at)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return IoCodeFromWinError(err);
  }
  *got = n;
  return 0;
}

int WindowsHost::Write(FileHandle h, const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  HANDLE native = Native(h);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    // An offset of all ones writes at the end of the file as it is at that
    // moment, so a line another program appended is never overwritten.
    OVERLAPPED atEnd{};
    atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFFu;
    const bool toTheEnd = h > 2 && h < kHandleSlots && g_toTheEnd[h];
    if (!WriteFile(native, p, chunk, &written, toTheEnd ? &atEnd : nullptr)) {
      return LastIoCode(true);
    }
    if (written == 0) return kIoDiskWrite;
    p += written;
    size -= written;
  }
  return 0;
}

namespace {

// The disposition that erases a file's name at once, while handles on it
// are still open (FileDispositionInfoEx with FILE_DISPOSITION_FLAG_DELETE
// and FILE_DISPOSITION_FLAG_POSIX_SEMANTICS): the headers declare it only
// for programs that require Windows 10, which this one does not.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionEx {
  DWORD flags;
};
constexpr DWORD kEraseNow = 0x1 | 0x2;

}  // namespace

int WindowsHost::Close(FileHandle h) {
  if (h <= 2 || h >= kHandleSlots || g_handles[h] == nullptr) return kIoInvalidHandle;
  HANDLE native = g_handles[h];
  g_handles[h] = nullptr;
  const bool closed = CloseHandle(native) != 0;
  const DWORD err = GetLastError();
  // The hold goes last: an erased file is gone once both are closed, and
  // no writer got into it in between.
  if (g_hold.of == h) EndHold();
  if (!closed) return IoCodeFromWinError(err, true);
  return 0;
}

int WindowsHost::Sync(FileHandle h) {
  if (FlushFileBuffers(Native(h))) return 0;
  DWORD err = GetLastError();
  // A console, a pipe or a handle open only for reading has nothing to commit.
  if (err == ERROR_INVALID_HANDLE || err == ERROR_INVALID_FUNCTION || err == ERROR_ACCESS_DENIED) {
    return 0;
  }
  return IoCodeFromWinError(err, true);
}

int WindowsHost::SyncDirectoryOf(std::string_view) {
  // Renames are written through (see Rename); a directory has nothing else
  // to commit that Windows would let a program flush.
  return 0;
}

int WindowsHost::Size(FileHandle h, int64_t* size) {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(Native(h), &n)) return LastIoCode();
  *size = n.QuadPart;
  return 0;
}

int WindowsHost::Truncate(FileHandle h, int64_t size) {
  HANDLE native = Native(h);
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!SetFilePointerEx(native, at, nullptr, FILE_BEGIN) || !SetEndOfFile(native)) {
    return LastIoCode(true);
  }
  return 0;
}

FileInfo WindowsHost::Stat(std::string_view name) {
  WidePath path(name);
  // No access asked for: the look never collides with anyone's share mode.
  HANDLE h = CreateFileW(path.text, 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileInfo{};
  FileInfo info = InfoOf(h);
  CloseHandle(h);
  return info;
}

FileInfo WindowsHost::StatHandle(FileHandle h) {
  HANDLE native = Native(h);
  if (native == INVALID_HANDLE_VALUE || native == nullptr) return FileInfo{};
  return InfoOf(native);
}

int WindowsHost::Erase(std::string_view name) {
  WidePath path(name);
  // A held file shares no deletion, not even with this program: it is
  // erased through the hold, and only when the name still stands for it,
  // so that another file that took the name meanwhile stays.
  if (g_hold.native != nullptr) {
    HANDLE look = CreateFileW(path.text, 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (look != INVALID_HANDLE_VALUE) {
      const FileInfo named = InfoOf(look);
      CloseHandle(look);
      const FileInfo held = InfoOf(g_hold.native);
      if (named.kind == FileKind::kRegular && named.device == held.device &&
          named.inode == held.inode) {
        // Windows 10 takes the name away at once, as DeleteFileW does there;
        // elsewhere (Wine among them) the file goes with its last handle.
        DispositionEx now{kEraseNow};
        FILE_DISPOSITION_INFO erase{TRUE};
        if (!SetFileInformationByHandle(g_hold.native, kDispositionInfoEx, &now, sizeof now) &&
            !SetFileInformationByHandle(g_hold.native, FileDispositionInfo, &erase, sizeof erase)) {
          return LastIoCode();
        }
        g_hold.erased = true;
        return 0;
      }
    }
  }
  if (!DeleteFileW(path.text)) return LastIoCode();
  return 0;
}

int ClaimAgainstOtherRuns(HANDLE native) {
  // A byte far past any log's end: locking it keeps other runs out without
  // standing in the way of anyone's reads and writes.
  OVERLAPPED where{};
  where.Offset = 0xFFFFFFF0u;
  where.OffsetHigh = 0x7FFFFFFFu;
  if (LockFileEx(native, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    return 0;
  }
  DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return kIoAccessDenied;
  return 0;  // a file system without such locks: run unprotected, as DOS did
}

int WindowsHost::LockFile(FileHandle h) { return ClaimAgainstOtherRuns(Native(h)); }

}  // namespace kestravo
