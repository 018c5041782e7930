// The one narrow interface between the program and the operating system.
//
// Everything the program needs from its host goes through here: files, the
// console device, the clock, the command line and signals.
// Names are handed over as the program holds them (DOS form, "\" or "/" as
// separators); the host translates them.
// Results of file operations are I/O result codes (0 = success, otherwise a
// code of the program's error table), never host errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestravo {

using FileHandle = int;
constexpr FileHandle kNoHandle = -1;

enum class OpenMode : uint8_t {
  kRead,  // existing file, read only
  // Create, fail with 5 if the name exists, write only; every write goes to
  // the end of the file as it then is, so another program appending whole
  // lines to it at the same time never has them overwritten.
  kCreateExclusive,
  kAppend,  // existing file, write only, every write at its end
  // Existing regular file, read only. A link in the name's last place is
  // not followed and anything but a regular file is refused with 5, without
  // waiting for a FIFO's writer or a device.
  kReadFileOnly,
  // Existing regular file, refused as kReadFileOnly refuses; read from its
  // start, and every write goes to its end as it then is.
  kReadAppendFileOnly,
};
// A file the host creates is open to this process's user alone until
// CopyOwnership gives it its final permissions.

enum class FileKind : uint8_t { kMissing, kRegular, kDirectory, kOther };

struct Date {
  uint16_t year = 0, month = 0, day = 0, weekday = 0;  // weekday 0 = Sunday
};

// What the host tells of a file: its kind, size, identity and how many
// names it has.
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  int64_t size = 0;
  uint64_t device = 0, inode = 0;
  uint32_t links = 1;
};

// Whether two looks found one and the same file, both of them there.
inline bool SameFile(const FileInfo& x, const FileInfo& y) {
  return x.kind != FileKind::kMissing && y.kind != FileKind::kMissing && x.device == y.device &&
         x.inode == y.inode;
}

// Whether a file this process creates can be given the owner and group of
// another (see Host::CopyOwnership).
struct OwnerCheck {
  bool kept = true;        // both can be given, or the file system holds no owners
  bool ownerLost = false;  // not kept because of the owner (else because of the group)
  // The file's owner and group by name (by number where they have none),
  // NUL-terminated, in the host's encoding of names.
  char owner[64] = {};
  char group[64] = {};
};

// Who else has an open file open for writing, as far as the host can tell.
enum class Sharing : uint8_t {
  kNoWriter,    // no other process has it open for writing
  kWriter,      // another process has it open for writing
  kBusyUnseen,  // another process has it open for writing; which, the host cannot see
  kUnknown,     // the host cannot tell whether anyone else has it open for writing
};

// A process the host saw with a file open for writing.
struct Writer {
  uint32_t process = 0;   // its id; 0 when none could be seen
  char program[32] = {};  // its program's name as the system shows it, NUL-terminated
};

class Host {
 public:
  virtual ~Host() = default;

  // Files. `name` is a DOS-form name (up to 255 bytes, no NUL).
  virtual int Open(std::string_view name, OpenMode mode, FileHandle* out) = 0;
  virtual int Read(FileHandle h, void* buf, size_t size, size_t* got) = 0;
  // Reads at `offset`, as far as the file goes; where later Reads go on is
  // the host's to say.
  virtual int ReadAt(FileHandle h, int64_t offset, void* buf, size_t size, size_t* got) = 0;
  // Writes all of buf; a write that stores fewer bytes gives 101.
  virtual int Write(FileHandle h, const void* buf, size_t size) = 0;
  virtual int Close(FileHandle h) = 0;
  virtual int Sync(FileHandle h) = 0;
  virtual int SyncDirectoryOf(std::string_view name) = 0;
  virtual int Size(FileHandle h, int64_t* size) = 0;
  // Cuts the file of `h`, open for writing, back to `size` bytes.
  virtual int Truncate(FileHandle h, int64_t size) = 0;
  virtual FileInfo Stat(std::string_view name) = 0;  // follows links
  virtual FileInfo StatHandle(FileHandle h) = 0;
  virtual int Erase(std::string_view name) = 0;
  // With replace false the rename fails with 5 when `to` exists; with
  // replace true an existing `to` is replaced in one step, so the name never
  // stands empty. A file another program holds only for a moment in a way
  // that keeps it from being renamed (on Windows, open without delete
  // sharing: a mailer adding a line) is waited for, a second at most.
  virtual int Rename(std::string_view from, std::string_view to, bool replace) = 0;
  // A host or file system that cannot do what is asked.
  static constexpr int kNotSupported = -1;
  // What SwapIn gives when it stopped half way: the file that stood under
  // `log` is under `backup`, the file of `fresh` still under `fresh`, and
  // `log` is missing or holds a file another program created in the moment
  // it stood empty.
  static constexpr int kOldLogAside = -2;
  // Puts the file under `fresh` under `log` and the file that stood under
  // `log` under `backup`, a name that must be free: `log` goes from the one
  // file to the other without standing missing, as far as the file system
  // allows (each host says where it cannot). 0 on success; kOldLogAside
  // where the file system let `log` stand empty and the swap could not be
  // finished; otherwise nothing has changed and the result is 5 when
  // another program holds the log in a way that keeps it from being
  // replaced or `backup` is taken. `freshHandle`, open on `fresh`, stays
  // open on that file under whatever name it has after the call (a host
  // that must let go of it for the swap opens it again).
  virtual int SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
                     FileHandle freshHandle) = 0;
  // Puts the file under `from` under `to` in one step, so that `to` never
  // stands empty, and keeps the file that stood under `to`, if any, under
  // `keep`, a name that must be free (a second name given to it first). 0
  // on success; kNotSupported where the file system has no second names;
  // otherwise nothing has changed, and 5 when `keep` is taken or another
  // program holds `to` in a way that keeps it from being replaced for more
  // than a moment.
  virtual int ReplaceKeeping(std::string_view, std::string_view, std::string_view) {
    return kNotSupported;
  }
  // DOS attribute word: 1 read-only, 2 hidden, 4 system, 32 archive, 16 dir.
  virtual int GetAttr(std::string_view name, uint16_t* attr) = 0;
  virtual int SetAttr(std::string_view name, uint16_t attr) = 0;
  // Gives `to` the owner and group, the extended attributes (ACLs among
  // them) and the permission bits (owner write added) of `from`. An owner,
  // group or attribute the process may not give is skipped, and an ACL
  // skipped takes none of its mask along; any other failure is returned as
  // an I/O result.
  virtual int CopyOwnership(FileHandle from, FileHandle to) = 0;
  // Whether CopyOwnership could give a file this process creates the owner
  // and group of the open file `h`: not when the process is neither the
  // owner nor allowed to give files away, or when the group is one it may
  // not give. A file system that holds no owners (where every file is the
  // mount's) keeps them whatever the process. A host without owners keeps
  // this default.
  virtual OwnerCheck CheckOwnerKept(FileHandle) { return OwnerCheck{}; }
  // The system's own words for the failure the host's last failed call
  // returned (the text of errno, the Windows error's message), or the
  // host's words where it refused on its own: without a line end or a
  // final full stop, in the host's encoding of names. Empty when the host
  // has nothing to say. Only meaningful right after a call that failed.
  virtual std::string_view LastFailureText() { return {}; }
  // Claims the open file for this process alone against other runs of the
  // program (not against other programs): 5 when another run holds it, 0
  // otherwise, also where the host has no such claims. Released at exit.
  virtual int LockFile(FileHandle) { return 0; }
  // Waits about `milliseconds` (a caller that waits for a claim asks again
  // after each pause, and counts its pauses rather than the clock).
  virtual void Pause(int milliseconds) = 0;
  // A number no earlier run could have known: a mark that bytes written
  // before the run began cannot hold.
  virtual uint64_t Unpredictable() = 0;
  // Where the log really lies. Every symbolic link on the way to `name` (in
  // its directories and the name itself) is examined: one is followed only
  // when it is owned by the process's own user or by root, or when its
  // owner also owns the file it points to; otherwise the answer is 5
  // (access denied). Otherwise 0, with `out`
  // (of `room` bytes, `*length` of them used) holding the full path of the
  // file the name finally points to when the name itself is a link, and the
  // name as given when it is not. A host without links copies the name.
  // `*length` is the name's whole length; only when it fits in `room` is
  // the name in `out`.
  virtual int ResolveLinks(std::string_view name, char* out, size_t room, size_t* length) = 0;

  // Tells whether another process, of any user and wherever the host can
  // tell, has the file of `h` (open for reading only) open for writing;
  // readers never count. A program that has it open only for moments (one
  // that opens it for each line it adds) is not counted: the host looks
  // again for up to about a second until it finds a moment without a
  // writer. `*who` names the writer found where the host can see it. A
  // host that cannot look answers kUnknown.
  virtual Sharing SharingOf(FileHandle, Writer* /*who*/) { return Sharing::kUnknown; }
  // Holds the file of `h`, open for reading only and standing under `name`,
  // against writers: waits, as SharingOf looks, for a moment in which no
  // other process has it open for writing, and from then on until LetGo(h)
  // or the close of `h` any process that opens it for writing waits (or is
  // refused). Erase(name) erases it while it is held. kNoWriter: held.
  // kWriter or kBusyUnseen: a writer kept it open all through the wait
  // (`*who` as SharingOf gives it), and nothing is held. kUnknown: the host
  // cannot hold it, and no process it can see has it open for writing.
  virtual Sharing HoldFromWriters(FileHandle, std::string_view /*name*/, Writer* /*who*/) {
    return Sharing::kUnknown;
  }
  // Whether, since HoldFromWriters held the file of `h`, a process has come
  // to open it for writing and waits for the hold to end, or the hold has
  // been taken away; false where nothing is held.
  virtual bool WriterWaits(FileHandle) { return false; }
  // Holds the file of `h`, which no other process has open, against every
  // process that would open it: until LetGo(h), the close of `h` or the
  // end of this process, an opener waits. False, with nothing held, when
  // the host cannot (another process has it open, or the host has no such
  // hold).
  virtual bool HoldFromOpeners(FileHandle) { return false; }
  // Ends a hold of `h`, if there is one. A process that gave up opening the
  // file while it was held (one that would not wait) is told to look at it
  // again where the host can tell it.
  virtual void LetGo(FileHandle) {}
  // How many entries of the directory that `name` lies in have the name's
  // last component as their name when ASCII letters are compared without
  // regard to case (a DOS disk's rule; other bytes must be equal, since a
  // name's bytes are in the host's own encoding). The directory part is
  // taken exactly as given; a name ending in a separator has no last
  // component and gives 0, as does a directory that cannot be read. When
  // exactly one entry matches and `room` holds name.size() bytes, `out`
  // receives the directory part as given followed by that entry's name:
  // name.size() bytes, since the comparison never changes a length.
  // Entries of every kind count, not only files. A host whose file system
  // already compares names this way keeps this default: the name itself
  // when it exists, else no match.
  virtual int FindCaseBlind(std::string_view name, char* out, size_t room) {
    if (Stat(name).kind == FileKind::kMissing) return 0;
    if (name.size() <= room) name.copy(out, name.size());
    return 1;
  }

  // The console device (standard error on POSIX). Bytes are code page 866;
  // the host converts them for display. Never fails; false only when an
  // interrupt cut the write short (the console may then be blocked, and
  // the host drops what the run writes to it afterwards).
  virtual bool ConsoleWrite(const void* bytes, size_t size) = 0;
  // As ConsoleWrite, for text in the host's encoding of names: ASCII with
  // names as the user typed them or as a directory holds them, and the
  // host's own words. Shown unconverted where the console's character set
  // is that encoding. A host whose names are code page 866 keeps this
  // default.
  virtual bool ConsoleWriteAsIs(const void* bytes, size_t size) {
    return ConsoleWrite(bytes, size);
  }
  virtual bool ConsoleIsTerminal() = 0;
  virtual int ConsoleWidth() = 0;
  virtual int ConsoleHeight() = 0;
  // Standard output: the run-time error report and the answers to --help
  // and --version. Bytes are code page 866, converted as the console's are.
  virtual void StdoutWrite(const void* bytes, size_t size) = 0;
  // Whether the user reads the program's help in Russian: the locale's
  // language on POSIX, the user's interface language on Windows.
  virtual bool UserLanguageIsRussian() { return false; }
  // Whether the console and standard output show the Cyrillic letters of
  // code page 866 as letters, not as "?": the locale's character set on
  // POSIX; always on Windows, which shows or writes code page 866 itself.
  virtual bool ConsoleShowsCyrillic() { return true; }

  virtual Date Today() = 0;

  // The command tail as a DOS program sees it (without the program's name),
  // the program's own path, and whether the tail had to be cut.
  virtual std::string_view CommandTail() = 0;
  virtual std::string_view ProgramPath() = 0;
  virtual bool CommandTailTooLong() = 0;
};

// Whether two names are the same to a DOS disk: ASCII letters compared
// without regard to case, every other byte exactly.
bool SameNameCaseBlind(std::string_view a, std::string_view b);
// Where the last component of a DOS-form name starts: after its last "/"
// or "\\", or at 0.
size_t LastComponentStart(std::string_view name);

// The host the program runs on; tests install their own.
Host& TheHost();
void SetHost(Host* host);

}  // namespace kestravo
