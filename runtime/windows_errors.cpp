// The host's errors: Win32 errors to the program's I/O result codes, and
// the words of the last failure.

#include "runtime/windows_host.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "runtime/host_error_table.h"
#include "runtime/io_status.h"

namespace kestravo {

namespace {

constexpr HostErrorCode kWinErrorTable[] = {
    {ERROR_FILE_NOT_FOUND, kIoFileNotFound},
    {ERROR_PATH_NOT_FOUND, kIoPathNotFound},
    {ERROR_INVALID_DRIVE, kIoPathNotFound},
    {ERROR_BAD_NETPATH, kIoPathNotFound},
    {ERROR_BAD_NET_NAME, kIoPathNotFound},
    {ERROR_INVALID_NAME, kIoPathNotFound},
    {ERROR_BAD_PATHNAME, kIoPathNotFound},
    {ERROR_FILENAME_EXCED_RANGE, kIoPathNotFound},
    {ERROR_DIRECTORY, kIoPathNotFound},
    {ERROR_TOO_MANY_OPEN_FILES, kIoTooManyFiles},
    {ERROR_ACCESS_DENIED, kIoAccessDenied},
    {ERROR_SHARING_VIOLATION, kIoAccessDenied},
    {ERROR_LOCK_VIOLATION, kIoAccessDenied},
    {ERROR_FILE_EXISTS, kIoAccessDenied},
    {ERROR_ALREADY_EXISTS, kIoAccessDenied},
    {ERROR_CURRENT_DIRECTORY, kIoAccessDenied},
    {ERROR_DIR_NOT_EMPTY, kIoAccessDenied},
    {ERROR_DELETE_PENDING, kIoAccessDenied},
    {ERROR_PRIVILEGE_NOT_HELD, kIoAccessDenied},
    {ERROR_INVALID_HANDLE, kIoInvalidHandle},
    {ERROR_NOT_SAME_DEVICE, kIoNotSameDevice},
    {ERROR_DISK_FULL, kIoDiskWrite},
    {ERROR_HANDLE_DISK_FULL, kIoDiskWrite},
    {1295, kIoDiskWrite},  // ERROR_DISK_QUOTA_EXCEEDED, missing from some headers
    {ERROR_FILE_TOO_LARGE, kIoDiskWrite},
    // The device errors keep their DOS order: write-protected first.
    {ERROR_WRITE_PROTECT, kIoDeviceBase + 0},
    {ERROR_BAD_UNIT, kIoDeviceBase + 1},
    {ERROR_NOT_READY, kIoDeviceBase + 2},
    {ERROR_BAD_COMMAND, kIoDeviceBase + 3},
    {ERROR_CRC, kIoDeviceBase + 4},
    {ERROR_BAD_LENGTH, kIoDeviceBase + 5},
    {ERROR_SEEK, kIoDeviceBase + 6},
    {ERROR_NOT_DOS_DISK, kIoDeviceBase + 7},
    {ERROR_SECTOR_NOT_FOUND, kIoDeviceBase + 8},
    {ERROR_OUT_OF_PAPER, kIoDeviceBase + 9},
    {ERROR_WRITE_FAULT, kIoDeviceBase + 10},
    {ERROR_READ_FAULT, kIoDeviceBase + 11},
    {ERROR_GEN_FAILURE, kIoDeviceBase + 12},
};

// The Win32 error the last failure returned was mapped from.
uint32_t g_failedError = 0;

}  // namespace

int IoCodeFromWinError(uint32_t err, bool writing) {
  g_failedError = err;
  if (err == ERROR_IO_DEVICE) return writing ? kIoDeviceWriteFault : kIoDeviceReadFault;
  return LookUpIoCode(kWinErrorTable, err, kIoDeviceGeneral);
}

std::string_view WindowsHost::LastFailureText() {
  if (g_failedError == 0) return {};
  wchar_t said[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           g_failedError, 0, said, sizeof said / sizeof said[0], nullptr);
  // The message ends its sentence and its line itself; the reason line
  // goes on after it.
  while (n > 0 && (said[n - 1] == L'\r' || said[n - 1] == L'\n' || said[n - 1] == L' ' ||
                   said[n - 1] == L'.')) {
    --n;
  }
  static unsigned char text[256];
  const size_t got = Cp866FromUtf16(said, n, text, sizeof text, nullptr);
  return std::string_view(reinterpret_cast<const char*>(text), got);
}

}  // namespace kestravo
