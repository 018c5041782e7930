// The host's errors: errno to the program's I/O result codes, and the words
// of the last failure.

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

#include "runtime/code_page.h"
#include "runtime/host_error_table.h"
#include "runtime/io_status.h"
#include "runtime/posix_internal.h"

namespace kestravo {

namespace {

// The one table from host errors to the program's I/O result codes.
constexpr HostErrorCode kErrnoTable[] = {
    {ENOENT, kIoFileNotFound},
    {ENOTDIR, kIoPathNotFound},
    {ENAMETOOLONG, kIoPathNotFound},
    {ELOOP, kIoPathNotFound},
    {EMFILE, kIoTooManyFiles},
    {ENFILE, kIoTooManyFiles},
    {EACCES, kIoAccessDenied},
    {EPERM, kIoAccessDenied},
    {EISDIR, kIoAccessDenied},
    {EROFS, kIoAccessDenied},
    {EEXIST, kIoAccessDenied},
    {ETXTBSY, kIoAccessDenied},
    {EBUSY, kIoAccessDenied},
    {ENOTEMPTY, kIoAccessDenied},
    {EBADF, kIoInvalidHandle},
    {EXDEV, kIoNotSameDevice},
    {ENOSPC, kIoDiskWrite},
    {EDQUOT, kIoDiskWrite},
    {EFBIG, kIoDiskWrite},
    {ENXIO, 152},
    {ENODEV, 152},
    {ESPIPE, 156},
    {EINVAL, 155},
    {EAGAIN, kIoAccessDenied},
};

// The last failure a call returned: the errno it was mapped from, or the
// host's own words where it refused without one.
int g_failedErrno = 0;
const char* g_failedWords = nullptr;

}  // namespace

void NoteFailure(const char* words) {
  g_failedWords = words;
  g_failedErrno = 0;
}

int IoCodeFromErrno(int err, bool writing) {
  g_failedErrno = err;
  g_failedWords = nullptr;
  if (err == EIO) return writing ? kIoDeviceWriteFault : kIoDeviceReadFault;
  return LookUpIoCode(kErrnoTable, static_cast<uint32_t>(err), kIoDeviceGeneral);
}

std::string_view PosixHost::LastFailureText() {
  if (g_failedWords != nullptr) return g_failedWords;
  if (g_failedErrno == 0) return {};
  const char* said = std::strerror(g_failedErrno);
  if (g_consoleUtf8) return said;
  // In the locale's own character set: made UTF-8, as names are.
  static char utf8[512];
  size_t n = 0;
  std::mbstate_t state{};
  for (const char* p = said; *p != '\0' && n + 4 < sizeof utf8;) {
    wchar_t ch = 0;
    const size_t len = std::mbrtowc(&ch, p, std::strlen(p), &state);
    if (len == 0 || len > MB_LEN_MAX) {  // not a character here: leave it as it is
      state = std::mbstate_t{};
      utf8[n++] = *p++;
      continue;
    }
    n += ch < 0x10000 ? EncodeUtf8(static_cast<char16_t>(ch), utf8 + n) : 0;
    p += len;
  }
  return std::string_view(utf8, n);
}

}  // namespace kestravo
