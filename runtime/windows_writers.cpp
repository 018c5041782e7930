// Other programs that have the log open for writing, and the hold of a
// file against them.

#include <cstdint>

#include "runtime/windows_internal.h"

namespace kestravo {

WriterHold g_hold;

void EndHold() {
  if (g_hold.native != nullptr) CloseHandle(g_hold.native);
  g_hold = WriterHold{};
}

namespace {

// How long a writer may keep a file open before it counts as one that
// holds it: a program that opens the log for each line it adds has it open
// for a moment at a time, far less than this.
constexpr ULONGLONG kWriterWaitMs = 1000;

// What opening a file again by its name gave.
enum class Again : uint8_t { kOpen, kRefused, kElsewhere };

bool SameFileAs(HANDLE h, HANDLE native) {
  const FileInfo x = InfoOf(h), y = InfoOf(native);
  return x.kind == FileKind::kRegular && x.device == y.device && x.inode == y.inode;
}

// A second handle on the file of `native`, opened by `path`, which must
// still name that very file: it is looked at first without any access,
// which no share mode refuses, so that a refusal is never another file's.
// (Not ReOpenFile: Wine's opens the name the handle was first opened by,
// another file once that was renamed.)
Again OpenAgain(HANDLE native, const wchar_t* path, DWORD access, DWORD share, HANDLE* out) {
  HANDLE look = CreateFileW(path, 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (look == INVALID_HANDLE_VALUE) return Again::kElsewhere;
  const bool same = SameFileAs(look, native);
  CloseHandle(look);
  if (!same) return Again::kElsewhere;
  HANDLE h = CreateFileW(path, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION ? Again::kRefused : Again::kElsewhere;
  }
  if (!SameFileAs(h, native)) {
    CloseHandle(h);
    return Again::kElsewhere;
  }
  *out = h;
  return Again::kOpen;
}

// Waits, for up to kWriterWaitMs, for a moment in which no handle on the
// file of `native`, standing under `path`, is open for writing, and opens a
// second handle on it just then, one that does not share writing: Windows
// refuses it with a sharing violation while any handle is open for
// writing, and ignores readers (whatever they share, since a handle that
// shares no reading could not stand beside `native`, which reads). With
// `held` the handle also shares no deletion and may erase the file, and
// stays in `*held`; a reader that shares no deletion refuses that one too,
// and a second look, sharing deletion, tells it from a writer. A name that
// no longer stands for the file tells nothing.
Sharing AwaitNoWriter(HANDLE native, const wchar_t* path, HANDLE* held) {
  const bool hold = held != nullptr;
  const DWORD access = hold ? FILE_READ_DATA | DELETE : FILE_READ_DATA;
  const DWORD share = hold ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_DELETE;
  const ULONGLONG deadline = GetTickCount64() + kWriterWaitMs;
  for (int look = 0;; ++look) {
    // The first looks only yield: a writer that adds a line lets go soon.
    if (look > 0) Sleep(look < 10 ? 0 : 1);
    HANDLE second = nullptr;
    Again got = OpenAgain(native, path, access, share, &second);
    if (got == Again::kOpen) {
      if (hold) {
        *held = second;
      } else {
        CloseHandle(second);
      }
      return Sharing::kNoWriter;
    }
    if (got == Again::kElsewhere) return Sharing::kUnknown;
    bool writer = true;
    if (hold) {
      got = OpenAgain(native, path, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, &second);
      if (got == Again::kOpen) CloseHandle(second);
      writer = got == Again::kRefused;
    }
    // Windows does not tell which process has a file open for writing.
    if (GetTickCount64() >= deadline) return writer ? Sharing::kBusyUnseen : Sharing::kUnknown;
  }
}

}  // namespace

// The file is looked at under the name Windows has for it now.
Sharing WindowsHost::SharingOf(FileHandle h, Writer* who) {
  *who = Writer{};
  const HANDLE native = Native(h);
  if (native == INVALID_HANDLE_VALUE) return Sharing::kUnknown;
  wchar_t path[kMaxStr + 16];
  const DWORD n = GetFinalPathNameByHandleW(native, path, kMaxStr + 16, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= kMaxStr + 16) return Sharing::kUnknown;
  return AwaitNoWriter(native, path, nullptr);
}

Sharing WindowsHost::HoldFromWriters(FileHandle h, std::string_view name, Writer* who) {
  *who = Writer{};
  const HANDLE native = h > 2 ? Native(h) : INVALID_HANDLE_VALUE;
  if (native == INVALID_HANDLE_VALUE) return Sharing::kUnknown;
  if (g_hold.of == h) return Sharing::kNoWriter;
  EndHold();
  WidePath path(name);
  HANDLE held = nullptr;
  const Sharing found = AwaitNoWriter(native, path.text, &held);
  if (found == Sharing::kNoWriter) {
    g_hold.of = h;
    g_hold.native = held;
  }
  return found;
}

// A file erased through its hold stays held until its handle is closed:
// Wine keeps an erased file's name until its last handle is closed and
// lets a writer open it meanwhile, which would then write into a file
// about to vanish.
void WindowsHost::LetGo(FileHandle h) {
  if (g_hold.of == h && !g_hold.erased) EndHold();
}

}  // namespace kestravo
