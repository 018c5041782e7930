#include "runtime/windows_host.h"

#include <cstring>

#include "runtime/code_page.h"
#include "runtime/host_error_table.h"
#include "runtime/interrupts.h"
#include "runtime/io_status.h"
#include "runtime/native_host.h"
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

// The DOS bits of the attribute word; Windows uses the same values.
constexpr DWORD kDosSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kDosVisible = kDosSettable | FILE_ATTRIBUTE_DIRECTORY;
// What else SetFileAttributesW may set; a change of the DOS bits keeps these.
constexpr DWORD kOtherSettable =
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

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

// Windows finds a name in any letter case itself; what it gives back is the
// entry as the directory spells it. A name with wildcards in it is looked
// at no further.
int WindowsHost::FindCaseBlind(std::string_view name, char* out, size_t room) {
  const size_t start = LastComponentStart(name);
  const std::string_view last = name.substr(start);
  if (name.size() > kMaxStr || last.empty()) return 0;
  if (last.find_first_of("*?") != std::string_view::npos)
    return Host::FindCaseBlind(name, out, room);
  WidePath path(name);
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(path.text, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  WidePath wanted(last);
  // A match through the entry's short 8.3 name is another file's.
  if (CompareStringOrdinal(found.cFileName, -1, wanted.text, -1, TRUE) != CSTR_EQUAL) return 0;
  unsigned char spelt[kMaxStr];
  const size_t n =
      Cp866FromUtf16(found.cFileName, std::wcslen(found.cFileName), spelt, sizeof spelt, nullptr);
  if (name.size() <= room) {
    name.copy(out, name.size());
    if (n == last.size()) std::memcpy(out + start, spelt, n);
  }
  return 1;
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

int WindowsHost::GetAttr(std::string_view name, uint16_t* attr) {
  WidePath path(name);
  DWORD a = GetFileAttributesW(path.text);
  if (a == INVALID_FILE_ATTRIBUTES) return LastIoCode();
  *attr = static_cast<uint16_t>(a & kDosVisible);
  return 0;
}

int WindowsHost::SetAttr(std::string_view name, uint16_t attr) {
  WidePath path(name);
  DWORD now = GetFileAttributesW(path.text);
  if (now == INVALID_FILE_ATTRIBUTES) return LastIoCode();
  // Only the DOS bits change; whatever else Windows keeps on the file stays.
  DWORD wanted = (now & kOtherSettable) | (attr & kDosSettable);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if ((now & (kDosSettable | kOtherSettable)) == (wanted & ~FILE_ATTRIBUTE_NORMAL)) return 0;
  if (!SetFileAttributesW(path.text, wanted)) return LastIoCode();
  return 0;
}

int WindowsHost::CopyOwnership(FileHandle, FileHandle) {
  // A new file takes the permissions its directory hands down, which is
  // what the mailer's own new logs get too.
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

void WindowsHost::Pause(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

uint64_t WindowsHost::Unpredictable() {
  // The performance counter's ticks, the time to 100 ns and the process:
  // nothing written before the run began can foresee them all.
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t value = static_cast<uint64_t>(ticks.QuadPart) * 0x9e3779b97f4a7c15u;
  value ^= (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return value ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 44);
}

namespace {

// Where the name leads: the link's target when it is one, else the name.
int ResolveLinkTarget(std::string_view name, char* out, size_t room, size_t* length) {
  size_t n = name.size() < room ? name.size() : room;
  WidePath path(name);
  DWORD attr = GetFileAttributesW(path.text);
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    HANDLE h = CreateFileW(path.text, 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      wchar_t target[kMaxStr + 16];
      DWORD len = GetFinalPathNameByHandleW(h, target, kMaxStr + 16, FILE_NAME_NORMALIZED);
      CloseHandle(h);
      // \\?\C:\x is C:\x; \\?\UNC\server\share\x is \\server\share\x.
      wchar_t* p = target;
      if (len > 8 && std::wcsncmp(target, L"\\\\?\\UNC\\", 8) == 0) {
        p += 6;
        p[0] = L'\\';
        len -= 6;
      } else if (len > 4 && std::wcsncmp(target, L"\\\\?\\", 4) == 0) {
        p += 4;
        len -= 4;
      }
      bool cut = false;
      unsigned char text[kMaxStr];
      size_t got = len < kMaxStr + 16 ? Cp866FromUtf16(p, len, text, kMaxStr, &cut) : 0;
      // A target too long for a name is never cut: the whole length tells the
      // caller so, and the link itself is not taken for the log.
      if (len >= kMaxStr + 16 || cut) {
        *length = kMaxStr + 1;
        return 0;
      }
      // A target the code page cannot name exactly is left to Windows.
      if (got > 0 && std::memchr(text, '?', got) == nullptr) {
        if (got <= room) std::memcpy(out, text, got);
        *length = got;
        return 0;
      }
    }
  }
  std::memcpy(out, name.data(), n);
  *length = n;
  return 0;
}

// The directories of the resolved names, held until the run ends. A handle
// that may read the directory and does not share delete keeps it from being
// renamed, moved or removed by anyone meanwhile, so the directory the names
// were resolved in stays the one they are used in. A directory the process
// may not open so is not held.
HANDLE g_heldDirectories[4];

void HoldDirectoryOf(std::string_view name) {
  size_t start = LastComponentStart(name);
  if (start == 0) return;  // the current directory: Windows holds that already
  // "C:\x\" and "\\server\share\x\" name the directory without the last
  // separator; a drive's root keeps it.
  if (start > 1 && name[start - 2] != ':') --start;
  for (HANDLE& held : g_heldDirectories) {
    if (held != nullptr) continue;
    WidePath dir(name.substr(0, start));
    HANDLE h = CreateFileW(dir.text, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) held = h;
    return;
  }
}

}  // namespace

int WindowsHost::ResolveLinks(std::string_view name, char* out, size_t room, size_t* length) {
  const int rc = ResolveLinkTarget(name, out, room, length);
  if (rc == 0 && *length <= room) HoldDirectoryOf(std::string_view(out, *length));
  return rc;
}

Date WindowsHost::Today() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  Date d;
  d.year = now.wYear;
  d.month = now.wMonth;
  d.day = now.wDay;
  d.weekday = now.wDayOfWeek;
  return d;
}

Host& StartNativeHost(int, const char* const*) {
  static WindowsHost host;
  host.Start();
  return host;
}

}  // namespace kestravo
