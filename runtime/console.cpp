#include "runtime/console.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/host.h"
#include "runtime/io_status.h"

namespace kestravo {

TextFile Console;

namespace {

struct Screen {
  bool started = false;
  bool terminal = false;
  int width = 80, height = 25;
  int row = 1, column = 1;  // where the cursor stands, as far as we moved it
};
Screen g_screen;

// The text held back: a banner, a progress line, a summary and a fatal
// error's report fit many times over. It is kept in pieces, each code page
// 866 text or text as the host spells it, to be shown each its own way.
struct Hold {
  bool holding = false;
  bool quiet = false;
  size_t size = 0;
  int pieces = 0;
  struct Piece {
    bool asIs;
    size_t end;  // where in `bytes` the piece ends
  } piece[32];
  char bytes[4096];
};
Hold g_hold;

// A console that blocks (a pipe nobody reads) must not keep an interrupt
// waiting: a write it cut short leaves the console's status at
// kIoInterrupted, nothing more is written until the status is taken, and
// the step that wrote ends the run as interrupted, in whatever state the
// run is, so a stuck console cannot make a kill useless.
bool ShowAsIs(const char* bytes, size_t size) {
  if (Console.status != 0) return false;
  if (TheHost().ConsoleWriteAsIs(bytes, size)) return true;
  Console.status = kIoInterrupted;
  return false;
}

bool Show(const char* bytes, size_t size) {
  if (Console.status != 0) return false;
  if (TheHost().ConsoleWrite(bytes, size)) return true;
  Console.status = kIoInterrupted;
  return false;
}

// Shows the text held and lets text through from here on. The hold is let
// go first: the run's end shows its report after what was held, and that
// must not be held again.
void LetGo() {
  const int pieces = g_hold.pieces;
  g_hold.holding = false;
  g_hold.quiet = false;
  g_hold.size = 0;
  g_hold.pieces = 0;
  size_t start = 0;
  for (int i = 0; i < pieces; ++i) {
    const Hold::Piece& piece = g_hold.piece[i];
    if (!(piece.asIs ? ShowAsIs : Show)(g_hold.bytes + start, piece.end - start)) return;
    start = piece.end;
  }
}

// Keeps text back while the console is held; false when it is not, or when
// the text does not fit (the text held is then shown, and this text is to
// be shown after it).
bool Held(const char* bytes, size_t size, bool asIs) {
  if (!g_hold.holding) return false;
  const bool extends = g_hold.pieces > 0 && g_hold.piece[g_hold.pieces - 1].asIs == asIs;
  const int pieces = std::size(g_hold.piece);
  if (g_hold.size + size > sizeof g_hold.bytes || (!extends && g_hold.pieces == pieces)) {
    LetGo();
    return false;
  }
  std::memcpy(g_hold.bytes + g_hold.size, bytes, size);
  g_hold.size += size;
  if (!extends) g_hold.piece[g_hold.pieces++].asIs = asIs;
  g_hold.piece[g_hold.pieces - 1].end = g_hold.size;
  return true;
}

void Emit(const char* bytes, size_t size) {
  if (!Held(bytes, size, false)) Show(bytes, size);
}

void Follow(unsigned char c) {
  switch (c) {
    case 13: g_screen.column = 1; break;
    case 10:
      if (g_screen.row < g_screen.height) ++g_screen.row;  // else the screen scrolls
      break;
    case 8:
      if (g_screen.column > 1) --g_screen.column;
      break;
    case 7: break;
    default:
      if (++g_screen.column > g_screen.width) {
        g_screen.column = 1;
        if (g_screen.row < g_screen.height) ++g_screen.row;
      }
  }
}

// The console as the device of the Console file.
class ConsoleDevice final : public TextDevice {
 public:
  int Transfer(const unsigned char* bytes, uint32_t size) override {
    ConsoleTransfer(bytes, size);
    return Console.status;
  }
  bool EndsLinesWithCrLf() override { return g_screen.terminal; }
};
ConsoleDevice g_device;

}  // namespace

void StartConsole() {
  Host& host = TheHost();
  g_screen = Screen{};
  g_hold.holding = false;
  g_hold.quiet = false;
  g_hold.size = 0;
  g_hold.pieces = 0;
  g_screen.started = true;
  g_screen.terminal = host.ConsoleIsTerminal();
  if (g_screen.terminal) {
    if (host.ConsoleWidth() > 0) g_screen.width = host.ConsoleWidth();
    if (host.ConsoleHeight() > 0) g_screen.height = host.ConsoleHeight();
  }
  BindName(Console, CountedString{});
  Console.device = &g_device;
  Console.mode = FileMode::kWriting;
  Console.standardHandle = true;
}

void FlushConsole() {
  if (Console.device == &g_device) FlushBuffer(Console);
}

bool ConsoleIsTerminal() { return g_screen.terminal; }

void ConsoleTransfer(const unsigned char* bytes, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) Follow(bytes[i]);
  Emit(reinterpret_cast<const char*>(bytes), size);
}

void ConsoleWriteAsIs(std::string_view text) {
  if (text.empty()) return;
  FlushConsole();
  // A character of several bytes takes one column: continuation bytes of
  // UTF-8 move no cursor.
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) Follow(static_cast<unsigned char>(c));
  }
  if (!Held(text.data(), text.size(), true)) ShowAsIs(text.data(), text.size());
}

void ConsoleWriteBreakMark() {
  FlushConsole();
  const char* mark = g_screen.terminal ? "^C\r\n" : "^C\n";
  ConsoleTransfer(reinterpret_cast<const unsigned char*>(mark), g_screen.terminal ? 4 : 3);
}

void HoldConsole() { g_hold.holding = true; }

void ReleaseConsole() {
  FlushConsole();
  LetGo();
}

void QuietConsole() { g_hold.quiet = g_hold.holding; }

void EndConsole(int exitCode) {
  FlushConsole();
  if (g_hold.quiet && exitCode == 0) {
    g_hold = Hold{};
    return;
  }
  ReleaseConsole();
}

uint8_t CursorRow() { return static_cast<uint8_t>(g_screen.row); }

void MoveCursor(int column, int row) {
  if (column < 1 || column > g_screen.width || row < 1 || row > g_screen.height) return;
  if (!g_screen.terminal) return;
  FlushConsole();
  char seq[32];
  int n = 0;
  if (row < g_screen.row)
    n += std::snprintf(seq + n, sizeof seq - n, "\x1b[%dA", g_screen.row - row);
  if (row > g_screen.row)
    n += std::snprintf(seq + n, sizeof seq - n, "\x1b[%dB", row - g_screen.row);
  seq[n++] = '\r';
  if (column > 1) n += std::snprintf(seq + n, sizeof seq - n, "\x1b[%dC", column - 1);
  Emit(seq, static_cast<size_t>(n));
  g_screen.row = row;
  g_screen.column = column;
}

void ClearToEol() {
  if (!g_screen.terminal) return;
  FlushConsole();
  Emit("\x1b[K", 3);
}

}  // namespace kestravo
