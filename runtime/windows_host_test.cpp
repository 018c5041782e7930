#include "runtime/windows_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/code_page.h"
#include "runtime/io_status.h"

namespace kestravo {
namespace {

TEST(WindowsCommandLine, TheTailStartsWhereTheRuntimeEndsTheProgramsName) {
  struct Case {
    const wchar_t* line;
    const wchar_t* tail;
  };
  const Case cases[] = {
      {L"kestravo.exe -NoEMSI", L" -NoEMSI"},
      {L"kestravo", L""},
      {L"\"C:\\Fido Tools\\kestravo.exe\" \"C:\\Fido Logs\\\" -NoEMSI",
       L" \"C:\\Fido Logs\\\" -NoEMSI"},
      {L"\"C:\\Fido Tools\\kestravo.exe\"", L""},
      // A quote inside the name only switches blanks off; it ends nothing.
      {L"C:\\\"Fido Tools\"\\kestravo.exe /?", L" /?"},
      {L"\"kestravo\"x  y", L"  y"},
      {L"kestravo\t-h", L"\t-h"},
      {L"\"C:\\no closing quote -h", L""},
  };
  for (const Case& c : cases) {
    // The result is an offset into the line, so the tail is compared as the rest of the string,
    // leading blank included. With no tail the offset must equal the line's length and land on the
    // NUL: for "kestravo" that is 8, which gives an empty string.
    EXPECT_EQ(std::wstring(c.line + CommandTailStart(c.line)), c.tail) << c.line;
  }
}

TEST(WindowsCodePage, Utf16ToCp866AgreesWithWindowsOwnTable) {
  // Windows converts code page 866 itself: the shared table must say the same.
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    wchar_t wide = 0;
    // The length is passed as 1, so byte 0 is converted like the others instead of ending the
    // text.
    ASSERT_EQ(MultiByteToWideChar(866, 0, &byte, 1, &wide, 1), 1);
    EXPECT_EQ(static_cast<char16_t>(wide), UnicodeOfCp866(static_cast<unsigned char>(b))) << b;
    unsigned char back = 0;
    // Closes the circle: the character Windows gave for the byte must come back as that same byte.
    // The null last argument also shows that a caller may leave `cut` out.
    EXPECT_EQ(Cp866FromUtf16(&wide, 1, &back, 1, nullptr), 1u);
    EXPECT_EQ(back, b);
  }
}

TEST(WindowsCodePage, UnmappableCharactersBecomeOneQuestionMarkEach) {
  const std::wstring text = L"caf\u00e9 \U0001F600 \u2116";  // é, an emoji (a pair), №
  unsigned char out[16];
  bool cut = true;
  // A wchar_t has 16 bits here, so the text is 9 units long while the result is 8 bytes: the emoji
  // takes two units and gives one "?". `cut` starts out true, so the check below fails unless the
  // call clears it.
  const size_t n = Cp866FromUtf16(text.data(), text.size(), out, sizeof out, &cut);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "caf? ? \xFC");
  EXPECT_FALSE(cut);

  // Room for 3 bytes takes "caf" and leaves the rest, which `cut` has to report.
  EXPECT_EQ(Cp866FromUtf16(text.data(), text.size(), out, 3, &cut), 3u);
  EXPECT_TRUE(cut);
}

TEST(WindowsCodePage, NamesGoToUtf16WithBackslashes) {
  wchar_t out[32];
  // Both kinds of slash are in the name, and both must come out as a backslash. The three high
  // bytes must each become one UTF-16 unit, so the result is as long as the name, 13 units plus
  // the NUL.
  WideNameOf("C:/FD\\\x8B\x8E\x83.LOG", out);
  EXPECT_EQ(std::wstring(out), L"C:\\FD\\\u041B\u041E\u0413.LOG");
}

TEST(WindowsErrors, TableGivesTheProgramsCodes) {
  struct Case {
    DWORD err;
    bool writing;
    int code;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, false, 2},    {ERROR_PATH_NOT_FOUND, false, 3},
      {ERROR_INVALID_NAME, false, 3},      {ERROR_TOO_MANY_OPEN_FILES, false, 4},
      {ERROR_ACCESS_DENIED, false, 5},     {ERROR_SHARING_VIOLATION, false, 5},
      {ERROR_LOCK_VIOLATION, false, 5},    {ERROR_FILE_EXISTS, false, 5},
      {ERROR_ALREADY_EXISTS, false, 5},    {ERROR_INVALID_HANDLE, false, 6},
      {ERROR_NOT_SAME_DEVICE, false, 17},  {ERROR_DISK_FULL, true, 101},
      {ERROR_HANDLE_DISK_FULL, true, 101}, {ERROR_WRITE_PROTECT, true, 150},
      {ERROR_NOT_READY, false, 152},       {ERROR_CRC, false, 154},
      {ERROR_WRITE_FAULT, true, 160},      {ERROR_READ_FAULT, false, 161},
      {ERROR_GEN_FAILURE, false, 162},     {ERROR_IO_DEVICE, true, 160},
      {ERROR_IO_DEVICE, false, 161},       {ERROR_NOT_ENOUGH_MEMORY, false, 162},
  };
  // ERROR_IO_DEVICE stands in the table twice, since the same error must give 160 when writing and
  // 161 when reading.
  for (const Case& c : cases) EXPECT_EQ(IoCodeFromWinError(c.err, c.writing), c.code) << c.err;
}

// Records what the console decoder asks of the screen.
class RecordingScreen : public ConsoleScreen {
 public:
  // Text and control calls share one list, so a test also sees the order in which they were
  // interleaved.
  std::vector<std::wstring> calls;
  void Text(const wchar_t* text, size_t length) override {
    // The text is copied by its length, so the record does not depend on a terminating NUL or on
    // the decoder's buffer outliving the call.
    calls.push_back(L"text:" + std::wstring(text, length));
  }
  void Control(char op, int count) override {
    // A call such as Control('A', 12) is recorded as "ctl:A12".
    calls.push_back(std::wstring(L"ctl:") + static_cast<wchar_t>(op) + std::to_wstring(count));
  }
};

TEST(WindowsConsole, SequencesBecomeCursorCallsAndTextBecomesUnicode) {
  RecordingScreen screen;
  ConsoleDecoder decoder;
  const std::string bytes =
      "ab\r\n\x1b[12A\r\x1b[3C\x1b[K\x8F\xE0\xA8\x1b"
      "x";
  decoder.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), screen);
  // Text collected so far must reach the screen before the control call that follows it. The
  // digits of "[12A" add up to one count of 12, and "[K" without digits counts as 1. An escape
  // followed by "x" starts no sequence: the escape is dropped and "x" is shown, in a text call of
  // its own.
  const std::vector<std::wstring> expected = {
      L"text:ab\r\n", L"ctl:A12", L"text:\r", L"ctl:C3", L"ctl:K1", L"text:\u041F\u0440\u0438",
      L"text:x"};
  EXPECT_EQ(screen.calls, expected);
}

TEST(WindowsConsole, ASequenceSplitBetweenWritesIsStillOne) {
  RecordingScreen screen;
  ConsoleDecoder decoder;
  // One decoder takes all five pieces, so its state and the count 2 have to survive from one Feed
  // to the next. With a new decoder for each piece, "[", "2" and "B" would come out as text.
  for (const char* piece : {"x\x1b", "[", "2", "B", "y"}) {
    decoder.Feed(reinterpret_cast<const unsigned char*>(piece), std::strlen(piece), screen);
  }
  const std::vector<std::wstring> expected = {L"text:x", L"ctl:B2", L"text:y"};
  EXPECT_EQ(screen.calls, expected);
}

TEST(WindowsConsole, RedirectedLineEndsAreCrLf) {
  struct Case {
    const char* in;
    bool afterCr;
    const char* out;
  };
  const Case cases[] = {
      {"a\nb\n", false, "a\r\nb\r\n"},
      {"a\r\n", false, "a\r\n"},
      {"\n", true, "\n"},  // the CR came in the write before
      {"\n\n", false, "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The output may be twice as long as the input, when every byte is a bare LF. The longest
    // input here has 4 bytes, so 8 would do.
    unsigned char out[16];
    bool afterCr = c.afterCr;
    const size_t n =
        WithCrLf(reinterpret_cast<const unsigned char*>(c.in), std::strlen(c.in), out, &afterCr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.out) << c.in;
  }
}

// A screen buffer of the test's own on the console the tests run on, never
// shown. Wine gives a program a console only on a terminal: ctest runs these
// under script(1) as runtime_tests_console, and they skip elsewhere.
class WindowsConsoleScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
      GTEST_SKIP() << "no console here; runtime_tests_console runs these on one";
    }
    buffer_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(buffer_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (buffer_ != INVALID_HANDLE_VALUE) CloseHandle(buffer_);
  }

  // The rows from the top, trailing blanks cut, then the cursor.
  std::vector<std::wstring> Screen(SHORT rows) {
    std::vector<std::wstring> shown;
    for (SHORT y = 0; y < rows; ++y) {
      wchar_t row[80];
      DWORD n = 0;
      ReadConsoleOutputCharacterW(buffer_, row, 80, COORD{0, y}, &n);
      std::wstring text(row, n);
      text.erase(text.find_last_not_of(L' ') + 1);
      shown.push_back(text);
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    GetConsoleScreenBufferInfo(buffer_, &info);
    shown.push_back(L"cursor " + std::to_wstring(info.dwCursorPosition.X) + L"," +
                    std::to_wstring(info.dwCursorPosition.Y));
    return shown;
  }
  DWORD Mode() {
    DWORD mode = 0;
    GetConsoleMode(buffer_, &mode);
    return mode;
  }

  HANDLE buffer_ = INVALID_HANDLE_VALUE;
};

TEST_F(WindowsConsoleScreen, TheDecoderAndTheConsolesOwnSequencesShowTheSame) {
  // Lines, a progress line written over and its rest cleared (the sequence
  // split between two writes), a move up and right to change a cell, a move
  // back down; then a buffer of its own for the other way.
  const char* const writes[] = {
      "Banner line\n\x8F\xE0\xA8\xA2\xA5\xE2\n", "Reading 12345 lines", "\rDone.\x1b", "[K\n",
      "\x1b[3A\r\x1b[7CX\x1b[3B\rend\n",
  };
  const std::vector<std::wstring> expected = {
      L"Banner Xine", L"\u041F\u0440\u0438\u0432\u0435\u0442", L"Done.", L"end", L"",
      L"cursor 0,4"};
  using Choice = ConsoleOutput::Choice;
  for (const Choice choice : {Choice::kDecode, Choice::kProbe}) {
    if (choice != Choice::kDecode) {
      CloseHandle(buffer_);
      buffer_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          CONSOLE_TEXTMODE_BUFFER, nullptr);
      ASSERT_NE(buffer_, INVALID_HANDLE_VALUE);
    }
    ConsoleOutput out;
    out.Take(buffer_, choice);
    if (choice == Choice::kDecode) {
      EXPECT_FALSE(out.PassesThrough());
    }
    for (const char* bytes : writes) {
      out.Write(reinterpret_cast<const unsigned char*>(bytes), std::strlen(bytes));
    }
    EXPECT_EQ(Screen(5), expected) << "passing through: " << out.PassesThrough();
    out.GiveBack();
  }
}

TEST_F(WindowsConsoleScreen, TheModeIsTheRunsOnlyWhileItPassesThrough) {
  using Choice = ConsoleOutput::Choice;
  const DWORD plain = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  const DWORD deferred = plain | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
  const bool granted = SetConsoleMode(buffer_, plain | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  for (const DWORD before : {plain, deferred}) {
    for (const Choice choice : {Choice::kDecode, Choice::kProbe, Choice::kGrant}) {
      const int way = static_cast<int>(choice);
      SetConsoleMode(buffer_, before);  // a console without the mode refuses `deferred`
      const DWORD found = Mode();
      ConsoleOutput out;
      out.Take(buffer_, choice);
      if (choice == Choice::kDecode) {
        EXPECT_FALSE(out.PassesThrough());
      } else if (choice == Choice::kGrant) {
        EXPECT_EQ(out.PassesThrough(), granted);
      }
      // Passing through, a line feed still returns to the row's start and a
      // full row wraps at once, as with the decoder.
      EXPECT_EQ(Mode(), out.PassesThrough() ? plain | ENABLE_VIRTUAL_TERMINAL_PROCESSING : found)
          << before << " " << way;
      out.GiveBack();
      EXPECT_EQ(Mode(), found) << before << " " << way;
      out.GiveBack();
      EXPECT_EQ(Mode(), found) << before << " " << way;
    }
  }
}

// The host on the real file system, in a directory of its own.
class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id keeps test programs running side by side apart, and the test's name does the
    // same for tests within one run. Widening the name char by char works because it is a plain
    // ASCII identifier.
    dir_ = std::wstring(temp) + L"kestravo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::wstring(test.begin(), test.end());
    // A directory left behind by an earlier run is accepted and used again.
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
  }
  void TearDown() override {
    // These handles must go first: one opened without FILE_SHARE_DELETE would make the deletions
    // below fail.
    for (HANDLE h : held_) CloseHandle(h);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = dir_ + L"\\" + found.cFileName;
        // DeleteFileW refuses a read-only file, and some tests leave one behind.
        SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        // This fails on directories, so "." and ".." are passed over. A test that makes a
        // subdirectory has to remove it itself, or the directory is not empty and stays.
        DeleteFileW(name.c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    // Windows does not remove a directory that is a process's current one, so the program steps
    // out of it first.
    SetCurrentDirectoryW(L"\\");
    RemoveDirectoryW(dir_.c_str());
  }

  void Put(const char* name, const std::string& data) {
    FileHandle h;
    ASSERT_EQ(host.Open(name, OpenMode::kCreateExclusive, &h), 0);
    ASSERT_EQ(host.Write(h, data.data(), data.size()), 0);
    ASSERT_EQ(host.Close(h), 0);
  }
  std::string Get(const char* name) {
    FileHandle h;
    if (host.Open(name, OpenMode::kRead, &h) != 0) return "<missing>";
    std::string data;
    char buf[64];
    size_t got = 0;
    while (host.Read(h, buf, sizeof buf, &got) == 0 && got > 0) data.append(buf, got);
    host.Close(h);
    return data;
  }
  // Another program's handle on the file, with its own share mode.
  HANDLE HoldOpen(const wchar_t* name, DWORD access, DWORD share) {
    HANDLE h = CreateFileW(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) held_.push_back(h);
    return h;
  }

  WindowsHost host;
  std::wstring dir_;
  std::vector<HANDLE> held_;
};

TEST_F(WindowsFiles, FailuresGiveTheProgramsCodes) {
  Put("LOG", "x");
  FileHandle h;
  EXPECT_EQ(host.Open("MISSING", OpenMode::kRead, &h), 2);
  EXPECT_EQ(host.Open("NODIR\\LOG", OpenMode::kRead, &h), 3);
  EXPECT_EQ(host.Open("LOG", OpenMode::kCreateExclusive, &h), 5);
  EXPECT_EQ(host.Erase("MISSING"), 2);
  EXPECT_EQ(host.Rename("MISSING", "OTHER", false), 2);
  Put("OTHER", "y");
  // Without `replace` an existing target is an error and both files stay as they were; with it,
  // the target takes over the source's contents and the source's name is gone.
  EXPECT_EQ(host.Rename("LOG", "OTHER", false), 5);
  EXPECT_EQ(Get("LOG"), "x");
  EXPECT_EQ(host.Rename("LOG", "OTHER", true), 0);
  EXPECT_EQ(Get("OTHER"), "x");
  EXPECT_EQ(Get("LOG"), "<missing>");
}

TEST_F(WindowsFiles, NamesAreCodePage866AndEitherSlash) {
  // "ЛОГ.LOG" in code page 866, reached again through "/" and in lower case.
  Put(".\\\x8B\x8E\x83.LOG", "data");
  // Asks Windows for the Unicode name directly. Reading back through the host alone would not show
  // a wrong conversion, as the same mistake would be made both ways.
  EXPECT_NE(GetFileAttributesW(L"\u041B\u041E\u0413.LOG"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Get("./\x8B\x8E\x83.log"), "data");
}

TEST_F(WindowsFiles, TheReadOnlyAttributeIsTheDosOne) {
  Put("LOG", "data");
  uint16_t attr = 0;
  ASSERT_EQ(host.SetAttr("LOG", 1 | 32), 0);
  ASSERT_EQ(host.GetAttr("LOG", &attr), 0);
  EXPECT_EQ(attr & 1, 1);
  EXPECT_TRUE(GetFileAttributesW(L"LOG") & FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(host.SetAttr("LOG", 0), 0);
  ASSERT_EQ(host.GetAttr("LOG", &attr), 0);
  EXPECT_EQ(attr & 1, 0);
  FileHandle h;
  ASSERT_EQ(host.Open("LOG", OpenMode::kAppend, &h), 0);
  host.Close(h);
  EXPECT_EQ(host.GetAttr("MISSING", &attr), 2);
}

bool UnderWine() {
  // Wine's ntdll exports this function and the one in Windows does not. The library is loaded in
  // every process, so asking for its handle is enough.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(WindowsFiles, AReadOnlyFileIsNotOpenedForWriting) {
  // Wine keeps the attribute as Unix permission bits, which bind no root.
  if (UnderWine()) GTEST_SKIP() << "Wine lets root write to a read-only file";
  Put("LOG", "data");
  ASSERT_EQ(host.SetAttr("LOG", 1), 0);
  for (OpenMode mode : {OpenMode::kAppend, OpenMode::kReadAppendFileOnly}) {
    FileHandle h;
    EXPECT_EQ(host.Open("LOG", mode, &h), 5);
  }
}

TEST_F(WindowsFiles, TheProgramRenamesAndErasesTheLogItHoldsOpen) {
  Put("T-MAIL.LOG", "line\r\n");
  FileHandle size, in;
  ASSERT_EQ(host.Open("T-MAIL.LOG", OpenMode::kReadFileOnly, &size), 0);
  ASSERT_EQ(host.Rename("T-MAIL.LOG", "T-MAIL.BAK", false), 0);
  ASSERT_EQ(host.Open("T-MAIL.BAK", OpenMode::kRead, &in), 0);
  FileHandle out;
  ASSERT_EQ(host.Open("T-MAIL.LOG", OpenMode::kCreateExclusive, &out), 0);
  EXPECT_EQ(host.Sync(out), 0);
  int64_t bytes = 0;
  EXPECT_EQ(host.Size(size, &bytes), 0);
  EXPECT_EQ(bytes, 6);
  EXPECT_EQ(host.Erase("T-MAIL.BAK"), 0);
  host.Close(in);
  host.Close(size);
  host.Close(out);
  EXPECT_EQ(host.Stat("T-MAIL.BAK").kind, FileKind::kMissing);
}

TEST_F(WindowsFiles, ALogAnotherProgramHoldsWithoutSharingDeletionIsNotRenamed) {
  Put("T-MAIL.LOG", "line\r\n");
  ASSERT_NE(HoldOpen(L"T-MAIL.LOG", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE);
  FileHandle h;
  ASSERT_EQ(host.Open("T-MAIL.LOG", OpenMode::kReadFileOnly, &h), 0);  // it may still be read
  EXPECT_EQ(host.Rename("T-MAIL.LOG", "T-MAIL.BAK", false), 5);
  host.Close(h);
  EXPECT_EQ(Get("T-MAIL.LOG"), "line\r\n");
  EXPECT_EQ(host.Stat("T-MAIL.BAK").kind, FileKind::kMissing);
}

// Once the new log has the log's name, the mailer opens it to add its
// lines while the run still writes: its lines and ours both go to the end.
TEST_F(WindowsFiles, AWriterAppendsToTheNewLogBesideTheRun) {
  FileHandle out;
  ASSERT_EQ(host.Open("T-MAIL.LOG", OpenMode::kCreateExclusive, &out), 0);
  ASSERT_EQ(host.Write(out, "ours\r\n", 6), 0);
  HANDLE mailer = HoldOpen(L"T-MAIL.LOG", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(mailer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(mailer, "its\r\n", 5, &written, nullptr));
  ASSERT_EQ(host.Write(out, "more\r\n", 6), 0);
  ASSERT_EQ(host.Close(out), 0);
  EXPECT_EQ(Get("T-MAIL.LOG"), "ours\r\nits\r\nmore\r\n");
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Handles other programs may have on the log, and whether each is one that
// writes (whatever it shares) or only reads (whatever it shares).
struct OtherHandle {
  const char* what;
  DWORD access;
  DWORD share;
  bool writes;
};
constexpr OtherHandle kOtherHandles[] = {
    {"a reader like tail", GENERIC_READ, kShareAll, false},
    {"a reader that shares no deletion", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"a reader that shares nothing but reading", GENERIC_READ, FILE_SHARE_READ, false},
    {"a mailer that keeps its log", GENERIC_READ | GENERIC_WRITE,
     FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    {"a writer that lets the log be renamed", GENERIC_WRITE, kShareAll, true},
    {"an appender", FILE_APPEND_DATA, kShareAll, true},
};

TEST_F(WindowsFiles, OnlyAWriterCountsAsOneThatHasTheLogOpenForWriting) {
  Put("T-MAIL.LOG", "line\r\n");
  for (const OtherHandle& other : kOtherHandles) {
    SCOPED_TRACE(other.what);
    FileHandle in;
    ASSERT_EQ(host.Open("T-MAIL.LOG", OpenMode::kReadFileOnly, &in), 0);
    Writer who;
    EXPECT_EQ(host.SharingOf(in, &who), Sharing::kNoWriter);
    HANDLE h = HoldOpen(L"T-MAIL.LOG", other.access, other.share);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    who.process = 99;
    EXPECT_EQ(host.SharingOf(in, &who), other.writes ? Sharing::kBusyUnseen : Sharing::kNoWriter);
    EXPECT_EQ(who.process, 0u);  // Windows names no one
    CloseHandle(h);
    held_.clear();
    EXPECT_EQ(host.SharingOf(in, &who), Sharing::kNoWriter);
    host.Close(in);
  }
}

TEST_F(WindowsFiles, AHoldIsHadOnlyWithoutWritersAndThenRefusesThem) {
  Put("T-MAIL.BAK", "old\r\n");
  for (const OtherHandle& other : kOtherHandles) {
    SCOPED_TRACE(other.what);
    FileHandle in;
    ASSERT_EQ(host.Open("T-MAIL.BAK", OpenMode::kReadFileOnly, &in), 0);
    HANDLE h = HoldOpen(L"T-MAIL.BAK", other.access, other.share);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Writer who;
    const Sharing found = host.HoldFromWriters(in, "T-MAIL.BAK", &who);
    // A reader that keeps the file from being erased cannot be held
    // against: the file is not held, and no writer is named.
    const bool undeletable = (other.share & FILE_SHARE_DELETE) == 0;
    EXPECT_EQ(found, other.writes  ? Sharing::kBusyUnseen
                     : undeletable ? Sharing::kUnknown
                                   : Sharing::kNoWriter);
    CloseHandle(h);
    held_.clear();
    // Held or not, nothing stays in a writer's way once refused.
    const bool held = found == Sharing::kNoWriter;
    HANDLE writer = HoldOpen(L"T-MAIL.BAK", FILE_APPEND_DATA, kShareAll);
    EXPECT_EQ(writer == INVALID_HANDLE_VALUE, held);
    if (held) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      EXPECT_NE(HoldOpen(L"T-MAIL.BAK", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
      host.LetGo(in);
      EXPECT_NE(HoldOpen(L"T-MAIL.BAK", FILE_APPEND_DATA, kShareAll), INVALID_HANDLE_VALUE);
    }
    for (HANDLE other_handle : held_) CloseHandle(other_handle);
    held_.clear();
    host.Close(in);
    EXPECT_EQ(Get("T-MAIL.BAK"), "old\r\n");
  }
}

TEST_F(WindowsFiles, AHeldFileIsErasedThroughItsHoldAndNoWriterGetsInBeforeItIsGone) {
  // The old log as a run holds it: renamed while open, a new log with a
  // writer under the name it was opened by.
  Put("T-MAIL.LOG", "old\r\n");
  Put("OTHER", "other\r\n");
  FileHandle in;
  ASSERT_EQ(host.Open("T-MAIL.LOG", OpenMode::kReadFileOnly, &in), 0);
  ASSERT_EQ(host.Rename("T-MAIL.LOG", "T-MAIL.BAK", false), 0);
  Put("T-MAIL.LOG", "new\r\n");
  ASSERT_NE(HoldOpen(L"T-MAIL.LOG", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE);
  Writer who;
  // A name that stands for another file tells nothing of this one.
  EXPECT_EQ(host.HoldFromWriters(in, "T-MAIL.LOG", &who), Sharing::kUnknown);
  ASSERT_EQ(host.HoldFromWriters(in, "T-MAIL.BAK", &who), Sharing::kNoWriter);
  EXPECT_EQ(host.Erase("T-MAIL.LOG"), 5);  // the writer shares no deletion
  // Another name is erased as ever, the held file left alone.
  EXPECT_EQ(host.Erase("OTHER"), 0);
  EXPECT_EQ(host.Stat("OTHER").kind, FileKind::kMissing);
  EXPECT_EQ(Get("T-MAIL.BAK"), "old\r\n");
  EXPECT_EQ(host.Erase("t-mail.bak"), 0);
  // Let go, the erased file still refuses writers while this run has it
  // open: one let in would write into a file about to vanish.
  host.LetGo(in);
  const auto writerOpen = [] {
    HANDLE h = CreateFileW(L"T-MAIL.BAK", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  };
  EXPECT_FALSE(writerOpen());
  char buf[8];
  size_t got = 0;
  ASSERT_EQ(host.Read(in, buf, sizeof buf, &got), 0);  // what was read stays readable
  EXPECT_EQ(std::string(buf, got), "old\r\n");
  ASSERT_EQ(host.Close(in), 0);
  EXPECT_EQ(host.Stat("T-MAIL.BAK").kind, FileKind::kMissing);
  // The name is free again, and the next file under it is not held.
  EXPECT_TRUE(writerOpen());
  EXPECT_EQ(host.Erase("T-MAIL.BAK"), 0);
  EXPECT_EQ(Get("T-MAIL.LOG"), "new\r\n");
}

TEST_F(WindowsFiles, ASecondClaimOnTheSameFileIsRefused) {
  Put("LOG", "data");
  FileHandle first, second;
  ASSERT_EQ(host.Open("LOG", OpenMode::kReadFileOnly, &first), 0);
  ASSERT_EQ(host.Open("LOG", OpenMode::kReadAppendFileOnly, &second), 0);
  EXPECT_EQ(host.LockFile(first), 0);
  EXPECT_EQ(host.LockFile(second), 5);
  // The claim stands far past the data: reading and writing go on.
  char buf[4];
  size_t got = 0;
  EXPECT_EQ(host.Read(second, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(host.Write(second, "more", 4), 0);
  host.Close(first);
  EXPECT_EQ(host.LockFile(second), 0);
  host.Close(second);
}

TEST_F(WindowsFiles, AnArchiveOpenedToAppendOrCreatedIsClaimedAgainstASecondRun) {
  // The archive's two ways of being opened: made by this run, or there.
  FileHandle made, again, there;
  ASSERT_EQ(host.Open("NEW.GZ", OpenMode::kCreateExclusive, &made), 0);
  ASSERT_EQ(host.Open("NEW.GZ", OpenMode::kReadAppendFileOnly, &again), 0);
  EXPECT_EQ(host.LockFile(made), 0);
  EXPECT_EQ(host.LockFile(again), 5);
  host.Close(made);
  EXPECT_EQ(host.LockFile(again), 0);
  ASSERT_EQ(host.Open("NEW.GZ", OpenMode::kReadAppendFileOnly, &there), 0);
  EXPECT_EQ(host.LockFile(there), 5);
  host.Close(again);
  host.Close(there);
}

TEST_F(WindowsFiles, StatTellsKindsSizesAndIdentity) {
  Put("LOG", "12345");
  CreateDirectoryW(L"SUB", nullptr);
  const FileInfo log = host.Stat("LOG");
  EXPECT_EQ(log.kind, FileKind::kRegular);
  EXPECT_EQ(log.size, 5);
  EXPECT_EQ(host.Stat("SUB").kind, FileKind::kDirectory);
  EXPECT_EQ(host.Stat("MISSING").kind, FileKind::kMissing);
  // Another spelling of the name must lead to the same identity: device and inode together tell
  // whether two names mean one file.
  const FileInfo again = host.Stat("log");
  EXPECT_EQ(again.device, log.device);
  EXPECT_EQ(again.inode, log.inode);
  Put("OTHER", "x");
  EXPECT_NE(host.Stat("OTHER").inode, log.inode);
  FileHandle h;
  ASSERT_EQ(host.Open("LOG", OpenMode::kRead, &h), 0);
  EXPECT_EQ(host.StatHandle(h).inode, log.inode);
  host.Close(h);
  RemoveDirectoryW(L"SUB");
}

TEST_F(WindowsFiles, ReadAppendOpenReadsFromTheStartAndWritesAtTheEnd) {
  Put("ARCHIVE", "\x1f\x8b old member");
  FileHandle h;
  ASSERT_EQ(host.Open("ARCHIVE", OpenMode::kReadAppendFileOnly, &h), 0);
  char magic[2];
  size_t got = 0;
  ASSERT_EQ(host.Read(h, magic, sizeof magic, &got), 0);
  EXPECT_EQ(std::string(magic, got), "\x1f\x8b");
  // The read left the position at 2, yet "A" must land at 13, the end of the old data. The other
  // program's "B" then goes to 14, and "C" to 15, not over "B".
  ASSERT_EQ(host.Write(h, "A", 1), 0);
  // Another program appends beside us: our next write lands after its bytes.
  HANDLE other = HoldOpen(L"ARCHIVE", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(other, "B", 1, &written, nullptr));
  ASSERT_EQ(host.Write(h, "C", 1), 0);
  ASSERT_EQ(host.Close(h), 0);
  EXPECT_EQ(Get("ARCHIVE"), "\x1f\x8b old memberABC");
}

TEST_F(WindowsFiles, ReadAppendOpenRefusesAnythingButAFile) {
  CreateDirectoryW(L"SUB", nullptr);
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"MISSING", 2}, {"NODIR\\X", 3}, {"SUB", 5}, {"NUL", 5}};
  for (const Case& c : cases) {
    // Starts as kNoHandle so that the check below shows that a failed open leaves no handle
    // behind.
    FileHandle h = kNoHandle;
    EXPECT_EQ(host.Open(c.name, OpenMode::kReadAppendFileOnly, &h), c.code) << c.name;
    EXPECT_EQ(h, kNoHandle) << c.name;
  }
  RemoveDirectoryW(L"SUB");
}

// The program cuts a member it appended off again when the run fails: the
// file is as it was, and a later write follows straight on.
TEST_F(WindowsFiles, TruncateCutsTheFileBackAndTheNextWriteFollows) {
  for (OpenMode mode : {OpenMode::kReadAppendFileOnly, OpenMode::kCreateExclusive}) {
    SCOPED_TRACE(mode == OpenMode::kCreateExclusive ? "created" : "existing");
    DeleteFileW(L"ARCHIVE");
    // The two modes need opposite beginnings: the append mode fails with 2 if the file is missing,
    // the exclusive one with 5 if it exists.
    if (mode == OpenMode::kReadAppendFileOnly) Put("ARCHIVE", "");
    FileHandle h;
    ASSERT_EQ(host.Open("ARCHIVE", mode, &h), 0);
    ASSERT_EQ(host.Write(h, "keep", 4), 0);
    ASSERT_EQ(host.Write(h, "drop this", 9), 0);
    ASSERT_EQ(host.Truncate(h, 4), 0);
    EXPECT_EQ(Get("ARCHIVE"), "keep");
    // The file was cut from 13 bytes to 4, so this must be written at 4 and give "keepmore", which
    // the cut to 6 turns into "keepmo". If the handle kept its old position of 13, a gap would be
    // left after "keep".
    ASSERT_EQ(host.Write(h, "more", 4), 0);
    ASSERT_EQ(host.Truncate(h, 6), 0);
    ASSERT_EQ(host.Close(h), 0);
    EXPECT_EQ(Get("ARCHIVE"), "keepmo");
  }
  FileHandle h;
  ASSERT_EQ(host.Open("ARCHIVE", OpenMode::kRead, &h), 0);
  EXPECT_NE(host.Truncate(h, 0), 0);  // not open for writing
  host.Close(h);
  EXPECT_EQ(Get("ARCHIVE"), "keepmo");
}

}  // namespace
}  // namespace kestravo
