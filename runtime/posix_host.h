// The host on Linux and other POSIX systems.
#pragma once

#include "runtime/counted_string.h"
#include "runtime/host.h"

namespace kestravo {

class PosixHost : public Host {
 public:
  PosixHost() = default;
  PosixHost(const PosixHost&) = delete;
  PosixHost& operator=(const PosixHost&) = delete;
  ~PosixHost() override;

  // Takes the command line, sets up console conversion and signal handling.
  void Start(int argc, const char* const* argv);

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
  int SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
             FileHandle freshHandle) override;
  int ReplaceKeeping(std::string_view from, std::string_view to, std::string_view keep) override;
  int GetAttr(std::string_view name, uint16_t* attr) override;
  int SetAttr(std::string_view name, uint16_t attr) override;
  int CopyOwnership(FileHandle from, FileHandle to) override;
  OwnerCheck CheckOwnerKept(FileHandle h) override;
  std::string_view LastFailureText() override;
  int LockFile(FileHandle h) override;
  void Pause(int milliseconds) override;
  uint64_t Unpredictable() override;
  int ResolveLinks(std::string_view name, char* out, size_t room, size_t* length) override;
  Sharing SharingOf(FileHandle h, Writer* who) override;
  Sharing HoldFromWriters(FileHandle h, std::string_view name, Writer* who) override;
  bool WriterWaits(FileHandle h) override;
  bool HoldFromOpeners(FileHandle h) override;
  void LetGo(FileHandle h) override;
  int FindCaseBlind(std::string_view name, char* out, size_t room) override;

  bool ConsoleWrite(const void* bytes, size_t size) override;
  bool ConsoleWriteAsIs(const void* bytes, size_t size) override;
  bool ConsoleIsTerminal() override;
  int ConsoleWidth() override;
  int ConsoleHeight() override;
  void StdoutWrite(const void* bytes, size_t size) override;
  bool UserLanguageIsRussian() override;
  bool ConsoleShowsCyrillic() override;

  Date Today() override;

  std::string_view CommandTail() override { return tail_.View(); }
  std::string_view ProgramPath() override { return program_.View(); }
  bool CommandTailTooLong() override { return tailTooLong_; }

 private:
  // A directory the run works in, held open from the moment its name was
  // resolved: a name whose directory part is `text` is taken relative to
  // `fd`, so the directory cannot be swapped for another under the run.
  struct PinnedDirectory {
    char text[kMaxStr + 1];
    size_t length = 0;
    int fd = -1;
  };
  static constexpr int kPinnedDirectories = 4;  // the log's and the archive's, and room

  void Pin(std::string_view text, int fd);
  int PinnedFd(std::string_view text) const;
  friend class DirectoryOf;

  PinnedDirectory pinned_[kPinnedDirectories];
  CountedString tail_;
  CountedString program_;
  bool tailTooLong_ = false;
  FileHandle heldFromOpeners_ = kNoHandle;  // the one file held from openers
};

// Maps a host errno onto the program's I/O result codes. `writing` tells a
// device failure on output (write fault) from one on input (read fault).
int IoCodeFromErrno(int err, bool writing = false);

}  // namespace kestravo
