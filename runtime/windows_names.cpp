// Names as Windows holds them: the directory's own spelling of a name, the
// target of a link, and the directories of the resolved names, held for
// the run.

#include <cstring>
#include <cwchar>

#include "runtime/windows_internal.h"

namespace kestravo {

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

}  // namespace kestravo
