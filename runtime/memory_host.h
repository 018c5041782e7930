// An in-memory host for tests: files in a map, console and standard output
// captured, a settable clock and command line, and injectable faults.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/host.h"

namespace kestravo {

class MemoryHost : public Host {
 public:
  struct File {
    std::string data;
    uint16_t attr = 0;
    FileKind kind = FileKind::kRegular;
    uint64_t inode = 0;
  };

  MemoryHost();
  ~MemoryHost() override;

  // Installs this host and resets the runtime's global state.
  void Install();

  std::map<std::string, File> files;  // keyed by DOS-form name as given
  std::string console;                // raw code page 866 bytes
  std::string standardOutput;
  Date today{1999, 3, 5, 5};
  std::string tail;
  std::string programPath = "/usr/bin/kestravo";
  bool tailTooLong = false;
  bool russianUser = false;   // what UserLanguageIsRussian answers
  bool cyrillicShown = true;  // what ConsoleShowsCyrillic answers
  bool terminal = false;
  int width = 80, height = 25;

  // Faults: the write that would take the total written past this many
  // bytes fails with writeFaultCode (0: never).
  int64_t failWritesAfterBytes = -1;
  int writeFaultCode = 101;
  int failOpenCode = 0;  // every Open fails with this code when nonzero
  int failCloseCode = 0;
  int failRenameCode = 0;
  int failSyncCode = 0;
  int failTruncateCode = 0;
  int64_t bytesWritten = 0;
  // The console write after this many is cut short by an interrupt, as a
  // signal cuts short a write into a full pipe (-1: never).
  int consoleWritesBeforeInterrupt = -1;

  // Symbolic links: a name here stands for its target; an untrusted one
  // (owned by another user than the process's or the directory's owner) is
  // refused by ResolveLinks.
  struct Link {
    std::string target;
    bool trusted = true;
  };
  std::map<std::string, Link> links;
  // What SharingOf answers when it is not kNoWriter; otherwise it tells of
  // the other programs' handles below.
  Sharing sharing = Sharing::kNoWriter;
  // What HoldFromWriters answers when it is not kNoWriter (kUnknown: a host
  // without such holds); otherwise it holds where no other program's handle
  // writes the file.
  Sharing holdAnswer = Sharing::kNoWriter;
  bool holdsFromOpeners = true;  // whether HoldFromOpeners can hold at all
  OwnerCheck ownerCheck;         // what CheckOwnerKept answers
  std::string failureText;       // what LastFailureText answers
  std::string consoleAsIs;       // what went through ConsoleWriteAsIs, in order
  int failSwapCode = 0;          // SwapIn fails with this when nonzero
  // Files another run holds claimed, by name: LockFile on a handle open on
  // one of them gives 5, until the claims are let go after this many
  // pauses (-1: never).
  std::vector<std::string> claimedByAnotherRun;
  int releaseClaimsAfterPauses = -1;
  int pauses = 0;
  uint64_t unpredictable = 0x5eed;  // Unpredictable counts on from here
  // SwapIn stops half way, as on a file system that lets the log's name
  // stand empty: the old log under the backup name, the new one under its
  // own name. With bytes here, another program creates the log's name in
  // that moment and writes them, and does so again `createdAgain` more
  // times, each time a rename takes its file off the log's name.
  bool swapStopsHalfWay = false;
  bool noSecondNames = false;  // ReplaceKeeping is not supported
  std::string createdInTheSwap;
  int createdAgain = 0;

  bool Exists(const std::string& name) const { return files.count(name) != 0; }
  // Another program opens `name` for appending (creating it when missing),
  // writes `bytes` and closes it. While the file is held (HoldFromOpeners,
  // HoldFromWriters) its open waits: the bytes go in when the hold ends,
  // into the file as it then is, and are lost if it was erased meanwhile.
  void AppendAsAnotherProgram(const std::string& name, const std::string& bytes);
  // Another program, `who`, opens the existing `name` for appending and
  // holds it open; its writes go to that file, wherever it is named, and
  // are lost once it is erased.
  int OpenAsAnotherProgram(const std::string& name, Writer who);
  void WriteAsAnotherProgram(int program, const std::string& bytes);
  void CloseAsAnotherProgram(int program);
  // Bytes other programs wrote into files that were erased.
  std::string lost;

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
  int ResolveLinks(std::string_view name, char* out, size_t room, size_t* length) override;
  int SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
             FileHandle freshHandle) override;
  Sharing SharingOf(FileHandle h, Writer* who) override;
  Sharing HoldFromWriters(FileHandle h, std::string_view name, Writer* who) override;
  bool WriterWaits(FileHandle h) override;
  bool HoldFromOpeners(FileHandle h) override;
  void LetGo(FileHandle h) override;
  int ReplaceKeeping(std::string_view from, std::string_view to, std::string_view keep) override;
  OwnerCheck CheckOwnerKept(FileHandle) override { return ownerCheck; }
  std::string_view LastFailureText() override { return failureText; }
  int LockFile(FileHandle h) override;
  void Pause(int milliseconds) override;
  uint64_t Unpredictable() override { return unpredictable++; }
  int FindCaseBlind(std::string_view name, char* out, size_t room) override;

  bool ConsoleWrite(const void* bytes, size_t size) override;
  bool ConsoleWriteAsIs(const void* bytes, size_t size) override;
  bool ConsoleIsTerminal() override { return terminal; }
  int ConsoleWidth() override { return width; }
  int ConsoleHeight() override { return height; }
  void StdoutWrite(const void* bytes, size_t size) override;
  bool UserLanguageIsRussian() override { return russianUser; }
  bool ConsoleShowsCyrillic() override { return cyrillicShown; }

  Date Today() override { return today; }
  std::string_view CommandTail() override { return tail; }
  std::string_view ProgramPath() override { return programPath; }
  bool CommandTailTooLong() override { return tailTooLong; }

 private:
  struct Open_ {
    std::string name;
    uint64_t inode;
    size_t pos = 0;
    bool writable = false;
    bool append = false;
  };
  std::map<FileHandle, Open_> open_;
  struct OtherWriter {
    uint64_t inode;
    Writer who;
  };
  std::map<int, OtherWriter> others_;
  int nextOther_ = 1;
  std::map<FileHandle, uint64_t> held_;  // holds of either kind, by handle
  struct Waiting {
    uint64_t inode;
    std::string bytes;
  };
  std::vector<Waiting> waiting_;  // appends of other programs held up
  bool Held(uint64_t inode) const;
  File* FileWithInode(uint64_t inode);
  const OtherWriter* WriterOf(FileHandle h) const;
  std::string swappedLog_;  // the log's name of a swap that stopped half way
  FileHandle next_ = 10;
  uint64_t nextInode_ = 1;
  File* FileOf(FileHandle h);
};

}  // namespace kestravo
