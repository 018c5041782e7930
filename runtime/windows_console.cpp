// The console: text written to it through its own handling of the control
// sequences or in its own calls, what is redirected with CR LF, its control
// events, and the start of the run that sets it up.

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "runtime/code_page.h"
#include "runtime/interrupts.h"
#include "runtime/windows_internal.h"

namespace kestravo {

namespace {

// Where standard error goes, found once at start.
struct ConsoleState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool isConsole = false;
  bool afterCr = false;  // redirected output: the last byte was CR
  bool stdoutAfterCr = false;
  ConsoleOutput output;
};
ConsoleState g_console;

// A Windows console: the text in UTF-16, the cursor moved with the console's
// own calls.
class RealScreen : public ConsoleScreen {
 public:
  explicit RealScreen(HANDLE h) : h_(h) {}

  void Text(const wchar_t* text, size_t length) override {
    while (length > 0) {
      DWORD written = 0;
      DWORD chunk = length > 4096 ? 4096 : static_cast<DWORD>(length);
      if (!WriteConsoleW(h_, text, chunk, &written, nullptr) || written == 0) return;
      text += written;
      length -= written;
    }
  }

  void Control(char op, int count) override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h_, &info)) return;
    COORD at = info.dwCursorPosition;
    switch (op) {
      case 'A': at.Y = static_cast<SHORT>(at.Y - count < 0 ? 0 : at.Y - count); break;
      case 'B':
        at.Y = static_cast<SHORT>(at.Y + count >= info.dwSize.Y ? info.dwSize.Y - 1 : at.Y + count);
        break;
      case 'C':
        at.X = static_cast<SHORT>(at.X + count >= info.dwSize.X ? info.dwSize.X - 1 : at.X + count);
        break;
      case 'K': {
        DWORD done = 0;
        DWORD cells = static_cast<DWORD>(info.dwSize.X - at.X);
        FillConsoleOutputCharacterW(h_, L' ', cells, at, &done);
        FillConsoleOutputAttribute(h_, info.wAttributes, cells, at, &done);
        return;
      }
      default: return;
    }
    SetConsoleCursorPosition(h_, at);
  }

 private:
  HANDLE h_;
};

// Whether the console carries out the sequences itself once asked to.
// Windows before 10 refuses the mode. Wine (measured with Wine 8) grants it
// and then keeps every sequence as text in the screen buffer, so the grant
// alone proves nothing: a screen buffer of the probe's own, never shown, is
// given a move three cells to the right, and the cursor tells whether it
// moved three cells or took in the sequence's four characters.
bool CarriesOutSequences() {
  HANDLE probe = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  static constexpr wchar_t kRight3[] = L"\x1b[3C";
  DWORD written = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  const bool carried =
      SetConsoleMode(probe, ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
      WriteConsoleW(probe, kRight3, 4, &written, nullptr) && written == 4 &&
      GetConsoleScreenBufferInfo(probe, &info) && info.dwCursorPosition.X == 3 &&
      info.dwCursorPosition.Y == 0;
  CloseHandle(probe);
  return carried;
}

void WriteAllBytes(HANDLE h, const unsigned char* p, size_t n) {
  while (n > 0) {
    DWORD written = 0;
    DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n);
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;  // never fails
    p += written;
    n -= written;
  }
}

void WriteRedirected(HANDLE h, const void* bytes, size_t size, bool* afterCr) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  unsigned char out[1024];
  while (size > 0) {
    size_t chunk = size > sizeof out / 2 ? sizeof out / 2 : size;
    WriteAllBytes(h, out, WithCrLf(p, chunk, out, afterCr));
    p += chunk;
    size -= chunk;
  }
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    NoteInterrupt(InterruptKind::kUserBreak);
    return TRUE;
  }
  // Closing the window, logoff, shutdown: the process ends when this returns,
  // so give the program the few seconds Windows allows to put the log back.
  NoteInterrupt(InterruptKind::kHostRequest);
  Sleep(4500);
  GiveBackConsole();  // the run did not end in time; Windows ends it now
  return TRUE;
}

void StoreCp866(const wchar_t* text, size_t length, CountedString* to, bool* cut) {
  to->len = static_cast<uint8_t>(Cp866FromUtf16(text, length, to->text, kMaxStr, cut));
}

}  // namespace

void ConsoleOutput::Take(void* console, Choice choice) {
  GiveBack();
  console_ = console;
  passThrough_ = false;
  decoder_ = ConsoleDecoder{};
  DWORD mode = 0;
  if (choice == Choice::kDecode || !GetConsoleMode(console, &mode)) return;
  if (choice == Choice::kProbe && !CarriesOutSequences()) return;
  // A line feed still returns to the row's start and a full row still wraps
  // at once, as with the decoder and as the console's model of the cursor
  // has it: no DISABLE_NEWLINE_AUTO_RETURN, which would defer both.
  const DWORD wanted = (mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &
                       ~static_cast<DWORD>(DISABLE_NEWLINE_AUTO_RETURN);
  if (!SetConsoleMode(console, wanted)) return;
  mode_ = mode;
  modeChanged_ = true;
  passThrough_ = true;
}

void ConsoleOutput::Write(const unsigned char* bytes, size_t size) {
  RealScreen screen(console_);
  if (!passThrough_) {
    decoder_.Feed(bytes, size, screen);
    return;
  }
  // The console keeps the state of a sequence split between two writes.
  wchar_t text[512];
  while (size > 0) {
    const size_t n = size < std::size(text) ? size : std::size(text);
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<wchar_t>(UnicodeOfCp866(bytes[i]));
    screen.Text(text, n);
    bytes += n;
    size -= n;
  }
}

void ConsoleOutput::GiveBack() {
  if (!modeChanged_.exchange(false)) return;
  SetConsoleMode(console_, mode_);
}

void GiveBackConsole() { g_console.output.GiveBack(); }

size_t CommandTailStart(const wchar_t* line) {
  size_t i = 0;
  bool quoted = false;
  for (; line[i] != L'\0'; ++i) {
    if (line[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && (line[i] == L' ' || line[i] == L'\t')) {
      break;
    }
  }
  return i;
}

size_t Cp866FromUtf16(const wchar_t* text, size_t length, unsigned char* out, size_t room,
                      bool* cut) {
  size_t n = 0, i = 0;
  for (; i < length && n < room; ++i) {
    char32_t ch = static_cast<char16_t>(text[i]);
    if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;  // one character outside the plane, one "?"
      ch = 0x10000;
    }
    out[n++] = Cp866OfUnicode(ch);
  }
  if (cut != nullptr) *cut = i < length;
  return n;
}

void ConsoleDecoder::Feed(const unsigned char* bytes, size_t size, ConsoleScreen& screen) {
  wchar_t text[512];
  size_t n = 0;
  auto flushText = [&] {
    if (n > 0) screen.Text(text, n);
    n = 0;
  };
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    switch (state_) {
      case State::kText:
        if (b == 0x1B) {
          flushText();
          state_ = State::kEscape;
        } else {
          text[n++] = static_cast<wchar_t>(UnicodeOfCp866(b));
          if (n == sizeof text / sizeof text[0]) flushText();
        }
        break;
      case State::kEscape:
        // Only CSI sequences are ever written; anything else is shown.
        if (b == '[') {
          state_ = State::kParameters;
          count_ = 0;
        } else {
          state_ = State::kText;
          text[n++] = static_cast<wchar_t>(UnicodeOfCp866(b));
        }
        break;
      case State::kParameters:
        if (b >= '0' && b <= '9') {
          if (count_ < 10000) count_ = count_ * 10 + (b - '0');
        } else {
          state_ = State::kText;
          screen.Control(static_cast<char>(b), count_ == 0 ? 1 : count_);
        }
        break;
    }
  }
  flushText();
}

size_t WithCrLf(const unsigned char* bytes, size_t size, unsigned char* out, bool* afterCr) {
  size_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] == '\n' && !*afterCr) out[n++] = '\r';
    out[n++] = bytes[i];
    *afterCr = bytes[i] == '\r';
  }
  return n;
}

void WindowsHost::Start() {
  // A failing device fails the call; no dialog waits for a user who is not there.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  g_console.handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  g_console.isConsole = g_console.handle != INVALID_HANDLE_VALUE && g_console.handle != nullptr &&
                        GetConsoleMode(g_console.handle, &mode);
  if (g_console.isConsole) {
    g_console.output.Take(g_console.handle);
    // The program ends by returning from main: the mode goes back then.
    std::atexit(GiveBackConsole);
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  const wchar_t* line = GetCommandLineW();
  const size_t start = CommandTailStart(line);
  StoreCp866(line + start, std::wcslen(line + start), &tail_, &tailTooLong_);

  wchar_t self[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) StoreCp866(self, n, &program_, nullptr);
}

// Windows has no signal to cut a write short: a break comes on a thread of
// its own while the write goes on.
bool WindowsHost::ConsoleWrite(const void* bytes, size_t size) {
  if (g_console.handle == INVALID_HANDLE_VALUE || g_console.handle == nullptr) return true;
  if (g_console.isConsole) {
    g_console.output.Write(static_cast<const unsigned char*>(bytes), size);
    return true;
  }
  WriteRedirected(g_console.handle, bytes, size, &g_console.afterCr);
  return true;
}

bool WindowsHost::ConsoleIsTerminal() { return g_console.isConsole; }

int WindowsHost::ConsoleWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (g_console.isConsole && GetConsoleScreenBufferInfo(g_console.handle, &info)) {
    return info.dwSize.X;
  }
  return 80;
}

int WindowsHost::ConsoleHeight() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (g_console.isConsole && GetConsoleScreenBufferInfo(g_console.handle, &info)) {
    return info.srWindow.Bottom - info.srWindow.Top + 1;
  }
  return 25;
}

void WindowsHost::StdoutWrite(const void* bytes, size_t size) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  WriteRedirected(h, bytes, size, &g_console.stdoutAfterCr);
}

bool WindowsHost::UserLanguageIsRussian() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_RUSSIAN;
}

}  // namespace kestravo
