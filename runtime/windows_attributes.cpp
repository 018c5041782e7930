// A file's attributes (the DOS bits of them) and its owner.

#include "runtime/windows_internal.h"

namespace kestravo {

namespace {

// The DOS bits of the attribute word; Windows uses the same values.
constexpr DWORD kDosSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kDosVisible = kDosSettable | FILE_ATTRIBUTE_DIRECTORY;
// What else SetFileAttributesW may set; a change of the DOS bits keeps these.
constexpr DWORD kOtherSettable =
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

}  // namespace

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

}  // namespace kestravo
