// The host on Windows, written against the Win32 API.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/host.h"

namespace kestravo {

class WindowsHost : public Host {
 public:
  // Takes the command line, finds out where the console goes and installs
  // the console control handler.
  void Start();

  int Open(std::string_view name, OpenMode mode, FileHandle* out) override;
  int Read(FileHandle h, void* buf, size_t size, size_t* got) override;
  int ReadAt(FileHandle h, int64_t offset, void* buf, size_t size, size_t* got) override;
  int Write(FileHandle h, const void* buf, size_t size) override;
  int Close(FileHandle h) override;
  int Sync(FileHandle h) override;
  int SyncDirectoryOf(std::string_view name) override;
  int Size(FileHandle h, int64_t* size) override;
  int Truncate(FileHandle h, int64_t size) override;
  FileInfo Stat(std::string_view name) override;
  FileInfo StatHandle(FileHandle h) override;
  int Erase(std::string_view name) override;
  int Rename(std::string_view from, std::string_view to, bool replace) override;
  int GetAttr(std::string_view name, uint16_t* attr) override;
  int SetAttr(std::string_view name, uint16_t attr) override;
  int CopyOwnership(FileHandle from, FileHandle to) override;
  int LockFile(FileHandle h) override;
  int FindCaseBlind(std::string_view name, char* out, size_t room) override;
  std::string_view LastFailureText() override;
  void Pause(int milliseconds) override;
  uint64_t Unpredictable() override;
  int SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
             FileHandle freshHandle) override;
  int ReplaceKeeping(std::string_view from, std::string_view to, std::string_view keep) override;
  Sharing SharingOf(FileHandle h, Writer* who) override;
  Sharing HoldFromWriters(FileHandle h, std::string_view name, Writer* who) override;
  void LetGo(FileHandle h) override;

  int ResolveLinks(std::string_view name, char* out, size_t room, size_t* length) override;

  bool ConsoleWrite(const void* bytes, size_t size) override;
  bool ConsoleIsTerminal() override;
  int ConsoleWidth() override;
  int ConsoleHeight() override;
  void StdoutWrite(const void* bytes, size_t size) override;
  bool UserLanguageIsRussian() override;

  Date Today() override;

  std::string_view CommandTail() override { return tail_.View(); }
  std::string_view ProgramPath() override { return program_.View(); }
  bool CommandTailTooLong() override { return tailTooLong_; }

 private:
  CountedString tail_;
  CountedString program_;
  bool tailTooLong_ = false;
};

// The pieces of the host that tests look at on their own.

// Where the command tail starts in a Windows command line: just after the
// program's name, as the C runtime delimits it (quotes switch blanks off,
// the name ends at the first blank or tab outside them).
size_t CommandTailStart(const wchar_t* line);

// UTF-16 text to code page 866, "?" for a character the code page lacks (a
// surrogate pair is one such character). Stops at `room` bytes; `cut` tells
// whether text was left over.
size_t Cp866FromUtf16(const wchar_t* text, size_t length, unsigned char* out, size_t room,
                      bool* cut);
// A code page 866 name in the form Windows wants: UTF-16, "/" turned into
// "\", NUL-terminated. `out` holds at least name.size() + 1 characters.
void WideNameOf(std::string_view name, wchar_t* out);

// Maps a Win32 error onto the program's I/O result codes. `writing` tells a
// device failure on output (write fault) from one on input (read fault).
int IoCodeFromWinError(uint32_t err, bool writing = false);

// What the console's control sequences (cursor up, down, right from column
// 1, clear to the end of the row) ask of a Windows console, which carries
// them out with its own calls.
class ConsoleScreen {
 public:
  virtual ~ConsoleScreen() = default;
  virtual void Text(const wchar_t* text, size_t length) = 0;
  // 'A' up, 'B' down, 'C' right by `count`; 'K' clears to the row's end.
  virtual void Control(char op, int count) = 0;
};

// Turns the console's code page 866 bytes into text and control calls. A
// sequence split between two writes is carried over to the next one.
class ConsoleDecoder {
 public:
  void Feed(const unsigned char* bytes, size_t size, ConsoleScreen& screen);

 private:
  enum class State : uint8_t { kText, kEscape, kParameters };
  State state_ = State::kText;
  int count_ = 0;
};

// The program's text on a console screen buffer. A console that carries
// out the control sequences itself (virtual terminal processing, Windows 10
// and later) is given the text as it is, in UTF-16 so that it reads right
// whatever the console's code page; any other has them carried out by the
// decoder with the console's own calls. Either way the screen shows the same.
class ConsoleOutput {
 public:
  // How Take chooses the way: kProbe passes the text through where the
  // console grants virtual terminal processing and carries out a probe's
  // sequence; kDecode keeps the decoder whatever the console can do; kGrant
  // trusts the grant alone (tests of the mode, on a console that does not
  // carry the sequences out).
  enum class Choice : uint8_t { kProbe, kDecode, kGrant };
  // Takes `console`, a screen buffer's HANDLE, for the program's text.
  void Take(void* console, Choice choice = Choice::kProbe);
  void Write(const unsigned char* bytes, size_t size);
  bool PassesThrough() const { return passThrough_; }
  // Puts back the mode the screen buffer had before Take; again is harmless.
  void GiveBack();

 private:
  void* console_ = nullptr;
  uint32_t mode_ = 0;  // the screen buffer's mode before Take
  // Given back from the thread of a console event too, where Windows ends
  // the process.
  std::atomic<bool> modeChanged_ = false;
  bool passThrough_ = false;
  ConsoleDecoder decoder_;
};

// Code page 866 bytes as they go to a file or pipe: each bare LF becomes
// CR LF. `afterCr` tells whether the earlier output ended in CR, and
// is updated. Returns the bytes put into `out`, which holds 2 * size.
size_t WithCrLf(const unsigned char* bytes, size_t size, unsigned char* out, bool* afterCr);

}  // namespace kestravo
