// A helper of the whole-program tests on Windows.
//
//   windows_test_helper hold FILE [reader | undeleting-reader]
//       Opens FILE the way a mailer that keeps its log open does (reading
//       and writing, others may read and write but not rename or delete),
//       with "reader" the way tail does (reading only, others may do
//       anything), or with "undeleting-reader" reading only, others may
//       read and write but not rename or delete; writes "held" and a line
//       end to standard output, and keeps the file open until its standard
//       input ends.
//   windows_test_helper keep FILE
//       Opens FILE to append to it, letting others read, write, rename and
//       delete it, writes "held"; then adds each line of its standard input
//       to FILE through that one handle, with CR LF, answering each with
//       "ok", until its standard input ends.
//   windows_test_helper append FILE N
//       Adds N numbered lines to FILE the way a DOS mailer does, opening it
//       for each line (others may read and write but not rename or delete;
//       OPEN_ALWAYS, so a missing FILE is created), writing at its end and
//       closing it; then writes "done". While it cannot open FILE it tries
//       again after a millisecond, or at once when "eager" follows N.
//   windows_test_helper run
//       Starts the command line held in the environment variable
//       KESTRAVO_COMMAND_LINE exactly as written, with this program's
//       standard handles, and ends with its exit code. A command line given
//       as arguments would be re-quoted on the way; this one is not.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int Hold(const wchar_t* name, DWORD access, DWORD share) {
  HANDLE h =
      CreateFileW(name, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
    return 2;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buf[64];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
  }
  CloseHandle(h);
  return 0;
}

int Keep(const wchar_t* name) {
  HANDLE h = CreateFileW(name, FILE_APPEND_DATA, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
    return 2;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    size_t n = std::strcspn(line, "\r\n");
    line[n++] = '\r';
    line[n++] = '\n';
    DWORD written = 0;
    if (!WriteFile(h, line, static_cast<DWORD>(n), &written, nullptr) || written != n) {
      std::fprintf(stderr, "cannot write the file: error %lu\n", GetLastError());
      return 2;
    }
    std::fputs("ok\n", stdout);
    std::fflush(stdout);
  }
  CloseHandle(h);
  return 0;
}

int Append(const wchar_t* name, int lines, bool eager) {
  for (int i = 0; i < lines; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    // The run may hold the name for the moment of its swap.
    while ((h = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_SHARING_VIOLATION && GetLastError() != ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
        return 2;
      }
      Sleep(eager ? 0 : 1);
    }
    char line[64];
    const int n = std::snprintf(line, sizeof line, "31/03 23:59:59 writer line %07d\r\n", i);
    SetFilePointer(h, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(h, line, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(h);
  }
  std::fputs("done\n", stdout);
  return 0;
}

int Run() {
  static wchar_t line[32768];
  if (GetEnvironmentVariableW(L"KESTRAVO_COMMAND_LINE", line, 32768) == 0) {
    std::fputs("KESTRAVO_COMMAND_LINE is not set\n", stderr);
    return 2;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start the command: error %lu\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc == 3 && std::wcscmp(argv[1], L"hold") == 0) {
    return Hold(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  }
  if (argv != nullptr && argc == 4 && std::wcscmp(argv[1], L"hold") == 0) {
    if (std::wcscmp(argv[3], L"reader") == 0) return Hold(argv[2], GENERIC_READ, kShareAll);
    if (std::wcscmp(argv[3], L"undeleting-reader") == 0) {
      return Hold(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    }
  }
  if (argv != nullptr && argc == 3 && std::wcscmp(argv[1], L"keep") == 0) return Keep(argv[2]);
  if (argv != nullptr && (argc == 4 || argc == 5) && std::wcscmp(argv[1], L"append") == 0) {
    const bool eager = argc == 5 && std::wcscmp(argv[4], L"eager") == 0;
    if (argc == 4 || eager) return Append(argv[2], _wtoi(argv[3]), eager);
  }
  if (argv != nullptr && argc == 2 && std::wcscmp(argv[1], L"run") == 0) return Run();
  std::fputs(
      "usage: windows_test_helper hold FILE [reader | undeleting-reader] | keep FILE |"
      " append FILE N [eager] | run\n",
      stderr);
  return 2;
}
