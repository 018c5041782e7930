// The console: its character set, the code page 866 glyphs written to it,
// and the start of the run that sets them up.

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "runtime/code_page.h"
#include "runtime/command_tail.h"
#include "runtime/interrupts.h"
#include "runtime/posix_internal.h"

namespace kestravo {

// Whether the console's character set is UTF-8, the encoding of names.
bool g_consoleUtf8 = false;

namespace {

bool g_consoleTerminal = false;

// Code page 866 byte → the console's character set (filled at start).
char g_glyph[256][4];
uint8_t g_glyphLen[256];

// Whether a locale's name says UTF-8: "ru_RU.UTF-8", "ru_RU.utf8@euro";
// letter case and dashes do not count.
bool NamesUtf8(const char* name) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) return false;
  std::string charset;
  for (const char* p = dot + 1; *p != '\0' && *p != '@'; ++p) {
    if (*p != '-') charset += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return charset == "utf8";
}

// A locale that is not installed here still says how the user's terminal
// shows text: one named for UTF-8 (ru_RU.UTF-8 on a machine without it)
// gets the character type of C.UTF-8, whose character set is the same.
void TakeCharsetOfAMissingLocale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    if (NamesUtf8(value)) std::setlocale(LC_CTYPE, "C.UTF-8");
    return;
  }
}

void BuildGlyphTable() {
  for (int b = 0; b < 256; ++b) {
    g_glyph[b][0] = static_cast<char>(b < 0x80 ? b : '?');
    g_glyphLen[b] = 1;
  }
  const char* codeset = nl_langinfo(CODESET);
  const bool utf8 = std::strcmp(codeset, "UTF-8") == 0;
  g_consoleUtf8 = utf8;
  iconv_t cd = utf8 ? nullptr : iconv_open(codeset, "UTF-8");
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's error value
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  for (int b = 0x80; b < 0x100; ++b) {
    char in[4];
    size_t inLeft = EncodeUtf8(UnicodeOfCp866(static_cast<unsigned char>(b)), in);
    if (utf8) {
      std::memcpy(g_glyph[b], in, inLeft);
      g_glyphLen[b] = static_cast<uint8_t>(inLeft);
      continue;
    }
    char* inp = in;
    char out[8];
    char* outp = out;
    size_t outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && inLeft == 0) {
      size_t n = sizeof out - outLeft;
      if (n >= 1 && n <= 4) {
        std::memcpy(g_glyph[b], out, n);
        g_glyphLen[b] = static_cast<uint8_t>(n);
      }
    }
  }
  if (cd != nullptr) iconv_close(cd);
}

// False when an interrupt cut the write short.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && TryAgain(errno)) continue;
    if (w < 0 && errno == EINTR) return false;
    if (w <= 0) return true;  // the console never reports a failure
    if (static_cast<size_t>(w) < n && InterruptPending()) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Once an interrupt has cut a console write short the console is taken to
// block: the rest of the run's text is dropped, so ending the run (the
// break mark, the last flush) cannot block again with nothing to wake it.
bool g_consoleStuck = false;

// A descriptor 0-2 left closed by the caller would be taken by the first
// file the program opens, and the console's text would go into the log.
void OccupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor, which is `fd`; without
    // /dev/null any descriptor that takes the place will do.
    if (::open("/dev/null", O_RDWR) < 0) ::open("/", O_RDONLY | O_DIRECTORY);
  }
}

// Code page 866 bytes to `fd` in the console's character set; false when an
// interrupt cut the write short.
bool WriteGlyphs(int fd, const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  char out[1024];
  size_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    std::memcpy(out + n, g_glyph[p[i]], g_glyphLen[p[i]]);
    n += g_glyphLen[p[i]];
    if (n + 4 > sizeof out || i + 1 == size) {
      if (!WriteAll(fd, out, n)) return false;
      n = 0;
    }
  }
  return true;
}

// The length of the UTF-8 character at `p` (of `left` bytes) and the
// character itself, or 0 where the bytes are no UTF-8.
size_t DecodeUtf8(const unsigned char* p, size_t left, char32_t* ch) {
  const unsigned char b = p[0];
  size_t n = b < 0x80             ? 1
             : (b & 0xE0) == 0xC0 ? 2
             : (b & 0xF0) == 0xE0 ? 3
             : (b & 0xF8) == 0xF0 ? 4
                                  : 0;
  if (n == 0 || n > left) return 0;
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = c << 6 | (p[i] & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *ch = c;
  return n;
}

// Text in the encoding of names (UTF-8) to `fd` in the console's character
// set. A character the console has not is shown as "?"; bytes that are no
// UTF-8 are a name in another encoding and go as they are.
bool WriteAsIs(int fd, const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (g_consoleUtf8) return WriteAll(fd, reinterpret_cast<const char*>(p), size);
  char out[1024];
  size_t n = 0;
  std::mbstate_t state{};
  for (size_t i = 0; i < size;) {
    char32_t ch = 0;
    const size_t len = DecodeUtf8(p + i, size - i, &ch);
    if (len == 0 || ch < 0x80) {
      out[n++] = static_cast<char>(p[i++]);
    } else {
      const size_t made = std::wcrtomb(out + n, static_cast<wchar_t>(ch), &state);
      if (made == static_cast<size_t>(-1)) {
        state = std::mbstate_t{};
        out[n++] = '?';
      } else {
        n += made;
      }
      i += len;
    }
    if (n + MB_LEN_MAX > sizeof out || i == size) {
      if (!WriteAll(fd, out, n)) return false;
      n = 0;
    }
  }
  return true;
}

}  // namespace

void PosixHost::Start(int argc, const char* const* argv) {
  OccupyStandardDescriptors();
  if (std::setlocale(LC_ALL, "") == nullptr) TakeCharsetOfAMissingLocale();
  BuildGlyphTable();
  g_consoleTerminal = isatty(2) == 1;
  InstallSignals();
  BuiltTail built = BuildCommandTail(argc, argv);
  tail_ = built.tail;
  tailTooLong_ = built.tooLong;
  char self[kMaxStr + 1];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    program_ = Str(std::string_view(self, static_cast<size_t>(n)));
  } else if (argc > 0 && argv[0] != nullptr) {
    program_ = Str(argv[0]);
  }
}

bool PosixHost::ConsoleWriteAsIs(const void* bytes, size_t size) {
  if (!g_consoleStuck) g_consoleStuck = !WriteAsIs(2, bytes, size);
  return !g_consoleStuck;
}

bool PosixHost::ConsoleWrite(const void* bytes, size_t size) {
  if (!g_consoleStuck) g_consoleStuck = !WriteGlyphs(2, bytes, size);
  return !g_consoleStuck;
}

bool PosixHost::ConsoleIsTerminal() { return g_consoleTerminal; }

int PosixHost::ConsoleWidth() {
  struct winsize ws {};
  if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int PosixHost::ConsoleHeight() {
  struct winsize ws {};
  if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 25;
}

void PosixHost::StdoutWrite(const void* bytes, size_t size) { WriteGlyphs(1, bytes, size); }

bool PosixHost::ConsoleShowsCyrillic() {
  // Code page 866's Cyrillic letters: А-п, р-я, Ё and ё.
  for (int b = 0x80; b <= 0xF1; ++b) {
    if (b >= 0xB0 && b < 0xE0) continue;  // box drawing
    if (g_glyphLen[b] == 1 && g_glyph[b][0] == '?') return false;
  }
  return true;
}

bool PosixHost::UserLanguageIsRussian() {
  // The first of these that is set names the locale of messages, whether
  // or not that locale is installed here.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return std::strncmp(value, "ru", 2) == 0;
  }
  return false;
}

}  // namespace kestravo
