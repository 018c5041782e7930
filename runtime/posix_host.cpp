#include "runtime/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <langinfo.h>
#include <linux/magic.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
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
#include "runtime/host_error_table.h"
#include "runtime/io_status.h"
#include "runtime/native_host.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

// A DOS-form name as the operating system wants it: NUL-terminated, with
// each "\" turned into "/".
struct HostPath {
  char text[kMaxStr + 1];
  explicit HostPath(std::string_view name) {
    size_t n = name.size() < kMaxStr ? name.size() : kMaxStr;
    for (size_t i = 0; i < n; ++i) text[i] = name[i] == '\\' ? '/' : name[i];
    text[n] = '\0';
  }
};

// The one table from host errors to the program's I/O result codes.
constexpr HostErrorCode kErrnoTable[] = {
    {ENOENT, kIoFileNotFound},
    {ENOTDIR, kIoPathNotFound},
    {ENAMETOOLONG, kIoPathNotFound},
    {ELOOP, kIoPathNotFound},
    {EMFILE, kIoTooManyFiles},
    {ENFILE, kIoTooManyFiles},
    {EACCES, kIoAccessDenied},
    {EPERM, kIoAccessDenied},
    {EISDIR, kIoAccessDenied},
    {EROFS, kIoAccessDenied},
    {EEXIST, kIoAccessDenied},
    {ETXTBSY, kIoAccessDenied},
    {EBUSY, kIoAccessDenied},
    {ENOTEMPTY, kIoAccessDenied},
    {EBADF, kIoInvalidHandle},
    {EXDEV, kIoNotSameDevice},
    {ENOSPC, kIoDiskWrite},
    {EDQUOT, kIoDiskWrite},
    {EFBIG, kIoDiskWrite},
    {ENXIO, 152},
    {ENODEV, 152},
    {ESPIPE, 156},
    {EINVAL, 155},
    {EAGAIN, kIoAccessDenied},
};

// The last failure a call returned: the errno it was mapped from, or the
// host's own words where it refused without one.
int g_failedErrno = 0;
const char* g_failedWords = nullptr;

void NoteFailure(const char* words) {
  g_failedWords = words;
  g_failedErrno = 0;
}

bool g_consoleTerminal = false;
// Whether the console's character set is UTF-8, the encoding of names.
bool g_consoleUtf8 = false;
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

// Whether a call that failed with `err` is tried again. A call cut short by
// an interrupt the program is about to act on is not: a console on a full
// pipe or a hung device must not keep the run from ending as interrupted.
bool TryAgain(int err) { return err == EINTR && !InterruptPending(); }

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

// Signals whose default action ends the process. Those a fault can raise
// are acted on only when another process sends them: after a real fault
// the program cannot go on to put the log back, so that ends as it would
// have without the handler.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGIO,     SIGABRT, SIGILL,  SIGTRAP, SIGBUS,  SIGFPE,  SIGSEGV,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

bool FaultCanRaise(int sig) {
  return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV ||
         sig == SIGSYS;
}

struct sigaction g_beforeUs[NSIG];

void OnUserBreak(int) { NoteInterrupt(InterruptKind::kUserBreak); }

void OnHostRequest(int sig, siginfo_t* info, void*) {
  const bool fromKernel = info != nullptr && info->si_code > 0;
  if (FaultCanRaise(sig) && fromKernel) {
    // Raised by the failing instruction itself: hand it back to whoever
    // had it before (the default action, or a sanitizer's report), and
    // the instruction faults again on return.
    ::sigaction(sig, &g_beforeUs[sig], nullptr);
    return;
  }
  // A SIGIO from the kernel tells of a descriptor's state (a lease's break
  // would, were its signal not moved elsewhere), never of a request to
  // stop: the run goes on.
  if (sig == SIGIO && fromKernel) return;
  NoteInterrupt(InterruptKind::kHostRequest);
}

// No SA_RESTART: a call blocked when the signal comes back with EINTR, so
// the program gets to act on it.
void HandleAsHostRequest(int sig) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = OnHostRequest;
  ::sigaction(sig, &sa, &g_beforeUs[sig]);
}

void InstallSignals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnUserBreak;
  ::sigaction(SIGINT, &sa, nullptr);
  for (int sig : kEndingSignals) HandleAsHostRequest(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) HandleAsHostRequest(sig);
  // A full pipe or a file size limit must come back as a failed write.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The signal a lease's break is announced with (see TakeLease): ignored,
  // it neither ends the run nor cuts a call short.
  signal(SIGURG, SIG_IGN);
}

// Extended attributes, ACLs among them, are copied through these buffers
// (the largest list and value Linux allows).
char g_attrNames[64 * 1024];
unsigned char g_attrValue[64 * 1024];
constexpr char kAclAccess[] = "system.posix_acl_access";

// An attribute this process may not set, or that the file system cannot
// hold, is skipped as an owner it may not give is.
bool MayNotSet(int err) {
  return err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// An owner or mode the file system cannot hold (FAT through FUSE answers
// ENOSYS) is skipped as one this process may not give.
bool CannotHold(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// The permission an access ACL (a 4-byte version, then entries of a 2-byte
// tag, a 2-byte permission and a 4-byte id, little-endian) grants the
// owning group: its own entry limited by the mask.
mode_t EffectiveGroupBits(const unsigned char* acl, size_t size) {
  constexpr unsigned kGroupObj = 0x04, kMask = 0x10;
  unsigned group = 0, mask = 7;
  for (size_t at = 4; at + 8 <= size; at += 8) {
    unsigned tag = acl[at] | acl[at + 1] << 8;
    unsigned perm = (acl[at + 2] | acl[at + 3] << 8) & 7;
    if (tag == kGroupObj) group = perm;
    if (tag == kMask) mask = perm;
  }
  return static_cast<mode_t>((group & mask) << 3);
}

// Copies every extended attribute of `from` that this process may set.
// When the access ACL is one it may not, `*groupBits` becomes what that ACL
// granted the owning group (it is left alone otherwise).
int CopyAttributes(int from, int to, mode_t* groupBits) {
  ssize_t listed = ::flistxattr(from, g_attrNames, sizeof g_attrNames);
  if (listed < 0) return MayNotSet(errno) ? 0 : IoCodeFromErrno(errno);
  for (ssize_t at = 0; at < listed;) {
    const char* name = g_attrNames + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    ssize_t size = ::fgetxattr(from, name, g_attrValue, sizeof g_attrValue);
    if (size < 0) {
      if (errno == ENODATA || MayNotSet(errno)) continue;  // gone, or not ours to read
      return IoCodeFromErrno(errno);
    }
    if (::fsetxattr(to, name, g_attrValue, static_cast<size_t>(size), 0) == 0) continue;
    if (!MayNotSet(errno)) return IoCodeFromErrno(errno, true);
    if (std::strcmp(name, kAclAccess) == 0) {
      *groupBits = EffectiveGroupBits(g_attrValue, static_cast<size_t>(size));
    }
  }
  return 0;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
              : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                                    : FileKind::kOther;
  info.size = st.st_size;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.links = static_cast<uint32_t>(st.st_nlink);
  return info;
}

}  // namespace

int IoCodeFromErrno(int err, bool writing) {
  g_failedErrno = err;
  g_failedWords = nullptr;
  if (err == EIO) return writing ? kIoDeviceWriteFault : kIoDeviceReadFault;
  return LookUpIoCode(kErrnoTable, static_cast<uint32_t>(err), kIoDeviceGeneral);
}

// ---------------------------------------------------------------------------
// Names and the directories they lie in.
//
// A name is resolved one component at a time, each component opened
// relative to the directory before it without following a link
// (O_PATH|O_NOFOLLOW), so what is examined is what is then used: no step
// names a directory as text again. A symbolic link met on the way is
// followed only by the rule of ResolveLinks, checked on the link opened and
// on the object its text finally leads to. openat2's RESOLVE_NO_SYMLINKS
// would refuse every link, and the rule lets some through: the walk does
// the one step at a time that the rule needs everywhere instead.
//
// ResolveLinks ends its walk holding the directory the name's last
// component lies in and keeps it (pins it) under the name's directory part
// as the program spells it. From then on every call on a name with that
// directory part works relative to the descriptor, so the directory that
// was checked is the one that is used whatever is renamed or exchanged
// above it during the run. The check and the pin are one walk: nothing can
// come between them. A name whose directory is not pinned is walked by the
// same rule on each call.

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows

int OpenAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && TryAgain(errno));
  return fd;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// How much of `rest` is still to walk: its length past leading separators.
size_t LeftToWalk(const std::string& rest) {
  const size_t start = rest.find_first_not_of('/');
  return start == std::string::npos ? 0 : rest.size() - start;
}

// Where a walk ended. `parent` is the directory the last component lies in
// and `object` that component, opened O_PATH (-1 when it does not exist); a
// name without components ("/", "") ends on its start, with no parent.
struct WalkEnd {
  int parent = -1, object = -1;
  char last[NAME_MAX + 1] = "";
  bool nameIsLink = false;  // the name's own last component was a link
  // Why the walk stopped short of the end (a directory missing, or not
  // one, or not to be searched), or 0.
  int unreached = 0;

  WalkEnd() = default;
  WalkEnd(const WalkEnd&) = delete;
  WalkEnd& operator=(const WalkEnd&) = delete;
  ~WalkEnd() {
    CloseFd(parent);
    CloseFd(object);
  }
};

// Follows `text` one component at a time, examining each symbolic link
// before it is followed (see ResolveLinks). 0, or the I/O result that
// stopped the walk.
int Walk(const char* text, WalkEnd* end) {
  std::string rest = text;
  int cur = OpenAt(AT_FDCWD, text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY);
  if (cur < 0) return IoCodeFromErrno(errno);
  struct stat reached {};  // what the walk has reached so far
  bool exists = ::fstat(cur, &reached) == 0;
  // A link of another user: where its text has been walked, the object
  // reached must be that user's (the walk is then `left` from the end).
  struct Pending {
    size_t left;
    uid_t owner;
  } pending[kMaxLinks + 1];
  int pendings = 0, followed = 0;
  bool ofTheName = true;  // the components still come from the name as given
  auto fail = [&](int code) {
    CloseFd(cur);
    return code;
  };
  for (;;) {
    while (pendings > 0 && LeftToWalk(rest) <= pending[pendings - 1].left) {
      if (!exists) return fail(IoCodeFromErrno(ENOENT));
      if (reached.st_uid != pending[--pendings].owner) {
        NoteFailure(
            "A symbolic link on its way belongs to another user than the file it points to");
        return fail(kIoAccessDenied);
      }
    }
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    const size_t stop = rest.find('/', start);
    const std::string component =
        rest.substr(start, stop == std::string::npos ? stop : stop - start);
    rest.erase(0, stop == std::string::npos ? rest.size() : stop);
    const bool last = LeftToWalk(rest) == 0;
    if (component.size() > NAME_MAX) return fail(IoCodeFromErrno(ENAMETOOLONG));
    const int fd = OpenAt(cur, component.c_str(), O_PATH | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && last) {
      end->parent = cur;
      component.copy(end->last, component.size());
      end->last[component.size()] = '\0';
      exists = false;
      cur = -1;
      continue;
    }
    if (fd < 0) {
      // Within a link of another user's the name leads nowhere that link's
      // owner could be seen to own: refused. Otherwise the name is simply
      // not there, and each call on it says so itself.
      const int code = IoCodeFromErrno(errno);
      if (pendings > 0) return fail(code);
      end->unreached = fail(code);
      return 0;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(IoCodeFromErrno(err));
    }
    if (S_ISLNK(st.st_mode)) {
      // A link planted by someone else may point a run as root at any
      // file: it is followed only if its owner could have changed that
      // file anyway.
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        pending[pendings++] = {LeftToWalk(rest), st.st_uid};
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      const int err = errno;
      ::close(fd);
      if (n < 0) return fail(IoCodeFromErrno(err));
      if (++followed > kMaxLinks) return fail(IoCodeFromErrno(ELOOP));
      if (n == static_cast<ssize_t>(sizeof target)) return fail(IoCodeFromErrno(ENAMETOOLONG));
      if (last && ofTheName) end->nameIsLink = true;
      if (last) ofTheName = false;
      rest.insert(0, target, static_cast<size_t>(n));
      if (target[0] == '/') {
        const int root = OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (root < 0) return fail(IoCodeFromErrno(errno));
        ::close(cur);
        cur = root;
        exists = ::fstat(cur, &reached) == 0;
      }
      continue;
    }
    reached = st;
    exists = true;
    if (last) {
      end->parent = cur;
      end->object = fd;
      component.copy(end->last, component.size());
      end->last[component.size()] = '\0';
      cur = -1;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      const int code = IoCodeFromErrno(ENOTDIR);
      if (pendings > 0) return fail(code);
      end->unreached = fail(code);
      return 0;
    }
    ::close(cur);
    cur = fd;
  }
  if (end->parent < 0 && end->object < 0) end->object = cur;  // no components at all
  return 0;
}

// The directory part of a name as the host spells it ("" when it has none).
std::string_view DirectoryPart(const HostPath& path) {
  const std::string_view text(path.text);
  return text.substr(0, LastComponentStart(text));
}

}  // namespace

// The directory of a name for the *at calls: the pinned descriptor when the
// name's directory part is pinned, else one walked for this call alone.
class DirectoryOf {
 public:
  DirectoryOf(const PosixHost& host, std::string_view name) : path_(name) {
    const std::string_view dir = DirectoryPart(path_);
    last_ = path_.text + dir.size();
    if (*last_ == '\0') last_ = ".";  // the directory itself
    fd_ = host.PinnedFd(dir);
    if (fd_ >= 0) return;
    if (dir.empty()) {
      fd_ = AT_FDCWD;
      return;
    }
    char text[kMaxStr + 1];
    dir.copy(text, dir.size());
    text[dir.size()] = '\0';
    WalkEnd end;
    error_ = Walk(text, &end);
    if (error_ == 0) error_ = end.unreached;
    if (error_ != 0) return;
    struct stat st;
    if (end.object < 0) {
      error_ = IoCodeFromErrno(ENOENT);
    } else if (::fstat(end.object, &st) != 0 || !S_ISDIR(st.st_mode)) {
      error_ = IoCodeFromErrno(ENOTDIR);
    } else {
      fd_ = owned_ = end.object;
      end.object = -1;
    }
  }
  DirectoryOf(const DirectoryOf&) = delete;
  DirectoryOf& operator=(const DirectoryOf&) = delete;
  ~DirectoryOf() { CloseFd(owned_); }

  // 0, or why the directory could not be had.
  int Error() const { return error_; }
  int Fd() const { return fd_; }
  // The last component, "." for a name that ends in a separator.
  const char* Last() const { return last_; }

 private:
  HostPath path_;
  const char* last_ = nullptr;
  int fd_ = -1, owned_ = -1, error_ = 0;
};

PosixHost::~PosixHost() {
  for (PinnedDirectory& p : pinned_) CloseFd(p.fd);
}

int PosixHost::PinnedFd(std::string_view text) const {
  for (const PinnedDirectory& p : pinned_) {
    if (p.fd >= 0 && std::string_view(p.text, p.length) == text) return p.fd;
  }
  return -1;
}

// A directory resolved again under the same text takes the place of the
// one held; with the table full the name is walked on each call instead.
void PosixHost::Pin(std::string_view text, int fd) {
  PinnedDirectory* free = nullptr;
  for (PinnedDirectory& p : pinned_) {
    if (p.fd >= 0 && std::string_view(p.text, p.length) == text) {
      ::close(p.fd);
      p.fd = fd;
      return;
    }
    if (p.fd < 0 && free == nullptr) free = &p;
  }
  if (free == nullptr || text.size() > kMaxStr) {
    ::close(fd);
    return;
  }
  text.copy(free->text, text.size());
  free->length = text.size();
  free->fd = fd;
}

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

int PosixHost::Open(std::string_view name, OpenMode mode, FileHandle* out) {
  const DirectoryOf dir(*this, name);
  if (dir.Error() != 0) return dir.Error();
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case OpenMode::kRead: flags |= O_RDONLY; break;
    case OpenMode::kCreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL | O_APPEND; break;
    case OpenMode::kAppend: flags |= O_WRONLY | O_APPEND; break;
    case OpenMode::kReadFileOnly: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    case OpenMode::kReadAppendFileOnly: flags |= O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK; break;
  }
  const bool fileOnly = mode == OpenMode::kReadFileOnly || mode == OpenMode::kReadAppendFileOnly;
  int fd;
  do {
    // Private until CopyOwnership gives the file its final mode: no one
    // but this process's user may open a new log before that.
    fd = ::openat(dir.Fd(), dir.Last(), flags, 0600);
  } while (fd < 0 && TryAgain(errno));
  if (fd < 0 && fileOnly && errno == ELOOP) {
    NoteFailure("A symbolic link stands under this name");
    return kIoAccessDenied;
  }
  if (fd < 0) return IoCodeFromErrno(errno);
  if (fileOnly) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      IoCodeFromErrno(err);  // its words; the refusal stays the one of a file refused
      return kIoAccessDenied;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      NoteFailure(S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file");
      return kIoAccessDenied;
    }
  }
  // O_NONBLOCK means nothing to a regular file's reads; for writes it is
  // cleared, since a FUSE file system's server sees the flag and may answer
  // a write it cannot take at once with EAGAIN.
  if (mode == OpenMode::kReadAppendFileOnly) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return IoCodeFromErrno(err);
    }
  }
  *out = fd;
  return 0;
}

int PosixHost::Read(FileHandle h, void* buf, size_t size, size_t* got) {
  for (;;) {
    ssize_t r = ::read(h, buf, size);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return 0;
    }
    if (TryAgain(errno)) continue;
    if (errno == EAGAIN) {  // an empty FIFO opened without blocking
      *got = 0;
      return 0;
    }
    *got = 0;
    return IoCodeFromErrno(errno);
  }
}

int PosixHost::ReadAt(FileHandle h, int64_t offset, void* buf, size_t size, size_t* got) {
  for (;;) {
    ssize_t r = ::pread(h, buf, size, static_cast<off_t>(offset));
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return 0;
    }
    if (TryAgain(errno)) continue;
    *got = 0;
    return IoCodeFromErrno(errno);
  }
}

int PosixHost::Write(FileHandle h, const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t w = ::write(h, p, size);
    if (w < 0 && TryAgain(errno)) continue;
    if (w < 0) return IoCodeFromErrno(errno, true);
    if (w == 0) return kIoDiskWrite;
    if (static_cast<size_t>(w) < size && InterruptPending()) return IoCodeFromErrno(EINTR, true);
    p += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}

int PosixHost::Close(FileHandle h) {
  if (h == heldFromOpeners_) LetGo(h);
  // After a failed close the descriptor is gone on Linux; never retry it.
  if (::close(h) != 0 && errno != EINTR) return IoCodeFromErrno(errno, true);
  return 0;
}

int PosixHost::Sync(FileHandle h) {
  if (::fsync(h) != 0 && errno != EINVAL && errno != EROFS) return IoCodeFromErrno(errno, true);
  return 0;
}

int PosixHost::SyncDirectoryOf(std::string_view name) {
  const DirectoryOf dir(*this, name);
  // A directory without read permission cannot be opened to be synced;
  // the file's own sync still holds, so go on without.
  if (dir.Error() != 0) return 0;
  const int fd = OpenAt(dir.Fd(), ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  int rc = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) rc = IoCodeFromErrno(errno, true);
  ::close(fd);
  return rc;
}

int PosixHost::Size(FileHandle h, int64_t* size) {
  struct stat st;
  if (::fstat(h, &st) != 0) return IoCodeFromErrno(errno);
  *size = st.st_size;
  return 0;
}

int PosixHost::Truncate(FileHandle h, int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(h, static_cast<off_t>(size));
  } while (rc != 0 && TryAgain(errno));
  return rc == 0 ? 0 : IoCodeFromErrno(errno, true);
}

FileInfo PosixHost::Stat(std::string_view name) {
  const DirectoryOf dir(*this, name);
  struct stat st;
  if (dir.Error() != 0 || ::fstatat(dir.Fd(), dir.Last(), &st, 0) != 0) return FileInfo{};
  return InfoOf(st);
}

FileInfo PosixHost::StatHandle(FileHandle h) {
  struct stat st;
  if (::fstat(h, &st) != 0) return FileInfo{};
  return InfoOf(st);
}

int PosixHost::Erase(std::string_view name) {
  const DirectoryOf dir(*this, name);
  if (dir.Error() != 0) return dir.Error();
  if (::unlinkat(dir.Fd(), dir.Last(), 0) != 0) return IoCodeFromErrno(errno);
  return 0;
}

int PosixHost::Rename(std::string_view from, std::string_view to, bool replace) {
  const DirectoryOf src(*this, from), dst(*this, to);
  if (src.Error() != 0) return src.Error();
  if (dst.Error() != 0) return dst.Error();
  if (replace) {
    if (::renameat(src.Fd(), src.Last(), dst.Fd(), dst.Last()) != 0) return IoCodeFromErrno(errno);
    return 0;
  }
  if (::renameat2(src.Fd(), src.Last(), dst.Fd(), dst.Last(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return IoCodeFromErrno(errno);
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing
  // target just as well. Without links either there is no way to rename
  // into a free name in one step: a name seen to be free may be created
  // by a writer an instant later, and a rename would erase its file with
  // its lines. Such a rename is refused, and the caller keeps both files.
  if (::linkat(src.Fd(), src.Last(), dst.Fd(), dst.Last(), 0) != 0) return IoCodeFromErrno(errno);
  if (::unlinkat(src.Fd(), src.Last(), 0) != 0) {
    int err = errno;
    ::unlinkat(dst.Fd(), dst.Last(), 0);
    return IoCodeFromErrno(err);
  }
  return 0;
}

int PosixHost::GetAttr(std::string_view name, uint16_t* attr) {
  const DirectoryOf dir(*this, name);
  if (dir.Error() != 0) return dir.Error();
  struct stat st;
  if (::fstatat(dir.Fd(), dir.Last(), &st, 0) != 0) return IoCodeFromErrno(errno);
  uint16_t a = 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= 1;
  if (S_ISDIR(st.st_mode)) a |= 16;
  *attr = a;
  return 0;
}

int PosixHost::SetAttr(std::string_view name, uint16_t attr) {
  const DirectoryOf dir(*this, name);
  if (dir.Error() != 0) return dir.Error();
  struct stat st;
  if (::fstatat(dir.Fd(), dir.Last(), &st, 0) != 0) return IoCodeFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return 0;  // only files carry the read-only mark here
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = (attr & 1) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  if (wanted != mode && ::fchmodat(dir.Fd(), dir.Last(), wanted, 0) != 0) {
    return IoCodeFromErrno(errno);
  }
  return 0;
}

int PosixHost::CopyOwnership(FileHandle from, FileHandle to) {
  struct stat st;
  if (::fstat(from, &st) != 0) return IoCodeFromErrno(errno);
  // The owner and group first: the group's permissions are given only once
  // the file belongs to the old log's group.
  if (::fchown(to, st.st_uid, st.st_gid) != 0) {
    if (!CannotHold(errno)) return IoCodeFromErrno(errno, true);
    // Not permitted for another owner; keep at least the group if we may.
    if (::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0 && !CannotHold(errno)) {
      return IoCodeFromErrno(errno, true);
    }
  }
  // Where the old log has an ACL, fstat's group bits are its mask, which
  // the copied ACL keeps apart from the owning group's own entry. Should
  // the ACL not come across, the group gets what the ACL let it have,
  // never the mask.
  mode_t groupBits = st.st_mode & S_IRWXG;
  int rc = CopyAttributes(from, to, &groupBits);
  if (rc != 0) return rc;
  mode_t mode = (st.st_mode & 07777 & ~S_IRWXG) | groupBits | S_IWUSR;
  if (::fchmod(to, mode) != 0 && !CannotHold(errno)) return IoCodeFromErrno(errno, true);
  return 0;
}

namespace {

// Where every file is the mount's: FAT and exFAT, in the kernel or through
// FUSE (fusefat; exfat-fuse and ntfs-3g mount as "fuseblk"). The FUSE
// driver is known only by the type its mount shows.
bool HoldsNoOwners(int fd, const struct stat& st) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr long kExfatMagic = 0x2011BAB0;
  if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic) return true;
  if (fs.f_type != FUSE_SUPER_MAGIC) return false;
  FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  char want[32];
  std::snprintf(want, sizeof want, "%u:%u", major(st.st_dev), minor(st.st_dev));
  bool none = false;
  char line[4096];
  while (std::fgets(line, sizeof line, mounts) != nullptr) {
    // ID parent major:minor root point options [optional...] - type source ...
    char device[32];
    if (std::sscanf(line, "%*s %*s %31s", device) != 1 || std::strcmp(device, want) != 0) continue;
    const char* dash = std::strstr(line, " - ");
    char type[64];
    if (dash == nullptr || std::sscanf(dash + 3, "%63s", type) != 1) continue;
    none = std::strcmp(type, "fuseblk") == 0 || std::strncmp(type, "fuseblk.", 8) == 0 ||
           std::strstr(type, "fat") != nullptr;
    break;
  }
  std::fclose(mounts);
  return none;
}

void NameOfUser(uid_t uid, char* out, size_t room) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    std::snprintf(out, room, "%s", found->pw_name);
  } else {
    std::snprintf(out, room, "%u", static_cast<unsigned>(uid));
  }
}

void NameOfGroup(gid_t gid, char* out, size_t room) {
  struct group entry {};
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    std::snprintf(out, room, "%s", found->gr_name);
  } else {
    std::snprintf(out, room, "%u", static_cast<unsigned>(gid));
  }
}

bool InMyGroups(gid_t gid) {
  if (gid == ::getegid()) return true;
  gid_t groups[NGROUPS_MAX];
  const int n = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] == gid) return true;
  }
  return false;
}

}  // namespace

// As CopyOwnership gives them: root gives any owner and group, the owner
// any group of its own.
OwnerCheck PosixHost::CheckOwnerKept(FileHandle h) {
  OwnerCheck check;
  struct stat st;
  if (::fstat(h, &st) != 0) return check;  // CopyOwnership meets the failure itself
  const uid_t me = ::geteuid();
  if (me == 0) return check;
  const bool ownerKept = st.st_uid == me;
  if (ownerKept && InMyGroups(st.st_gid)) return check;
  if (HoldsNoOwners(h, st)) return check;
  check.kept = false;
  check.ownerLost = !ownerKept;
  NameOfUser(st.st_uid, check.owner, sizeof check.owner);
  NameOfGroup(st.st_gid, check.group, sizeof check.group);
  return check;
}

int PosixHost::LockFile(FileHandle h) {
  int rc;
  do {
    rc = ::flock(h, LOCK_EX | LOCK_NB);
  } while (rc != 0 && TryAgain(errno));
  if (rc != 0 && errno == EWOULDBLOCK) return kIoAccessDenied;
  return 0;  // a file system without such locks: run unprotected, as DOS did
}

void PosixHost::Pause(int milliseconds) {
  struct timespec pause {
    milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000
  };
  // A signal cuts the pause short: the caller looks at it before it waits again.
  ::nanosleep(&pause, nullptr);
}

uint64_t PosixHost::Unpredictable() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  // No entropy yet (early at boot): the clock to the nanosecond and the
  // process are still more than bytes written earlier can foresee.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  value = static_cast<uint64_t>(now.tv_sec) * 1'000'000'007u + static_cast<uint64_t>(now.tv_nsec);
  return value ^ (static_cast<uint64_t>(::getpid()) << 40) ^ 0x9e3779b97f4a7c15u;
}

namespace {

bool NoSuchCall(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// A name as the *at calls take it.
struct At {
  int dir;
  const char* name;
  explicit At(const DirectoryOf& d) : dir(d.Fd()), name(d.Last()) {}
};

bool Exists(At name) {
  struct stat st;
  return ::fstatat(name.dir, name.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int RenameAt(At from, At to) { return ::renameat(from.dir, from.name, to.dir, to.name); }

int RenameAt2(At from, At to, unsigned flags) {
  return ::renameat2(from.dir, from.name, to.dir, to.name, flags);
}

// Without hard links: the new log moves to the backup name, and the two
// names are then exchanged in one step. Killed between the two, the run
// leaves the complete new log under the backup name beside the untouched
// log, which the next run refuses to guess about; the other order would
// leave the old log under the temporary name, which the next run erases.
int SwapByExchange(At log, At fresh, At backup) {
  int rc = RenameAt2(fresh, backup, RENAME_NOREPLACE);
  if (rc != 0 && NoSuchCall(errno) && !Exists(backup)) rc = RenameAt(fresh, backup);
  if (rc != 0) return errno == EEXIST ? kIoAccessDenied : IoCodeFromErrno(errno);
  if (RenameAt2(backup, log, RENAME_EXCHANGE) == 0) return 0;
  const int err = errno;
  RenameAt(backup, fresh);  // undo: the temporary name was free a moment ago
  return NoSuchCall(err) ? Host::kNotSupported : IoCodeFromErrno(err);
}

// The last resort, where the file system can neither link nor exchange:
// two renames, each into a name seen to be free. Between them the log's
// name stands empty for a moment. Should a writer create it then, the old
// log stays under the backup name and the caller, told so, puts the two
// together; after any other failure the old log goes back where it can.
int SwapByRenames(At log, At fresh, At backup) {
  auto move = [](At from, At to) {
    if (RenameAt2(from, to, RENAME_NOREPLACE) == 0) return 0;
    if (!NoSuchCall(errno)) return errno;
    if (Exists(to)) return EEXIST;
    return RenameAt(from, to) == 0 ? 0 : errno;
  };
  int err = move(log, backup);
  if (err != 0) return err == EEXIST ? kIoAccessDenied : IoCodeFromErrno(err);
  err = move(fresh, log);
  if (err == 0) return 0;
  if (err == EEXIST || move(backup, log) != 0) return Host::kOldLogAside;
  return IoCodeFromErrno(err);
}

}  // namespace

// The old log gets the backup name as a second name first; the new log
// then replaces the log's name in one rename. A crash between the two
// leaves one file under both names, which the next run recognises.
int PosixHost::SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
                      FileHandle) {
  const DirectoryOf logDir(*this, log), freshDir(*this, fresh), backupDir(*this, backup);
  for (const DirectoryOf* d : {&logDir, &freshDir, &backupDir}) {
    if (d->Error() != 0) return d->Error();
  }
  const At logAt(logDir), freshAt(freshDir), backupAt(backupDir);
  if (::linkat(logAt.dir, logAt.name, backupAt.dir, backupAt.name, 0) == 0) {
    if (RenameAt(freshAt, logAt) == 0) return 0;
    const int err = errno;
    ::unlinkat(backupAt.dir, backupAt.name, 0);
    return IoCodeFromErrno(err);
  }
  if (errno == EEXIST) return kIoAccessDenied;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS &&
      errno != EMLINK) {
    return IoCodeFromErrno(errno);
  }
  int rc = SwapByExchange(logAt, freshAt, backupAt);
  if (rc != kNotSupported) return rc;
  return SwapByRenames(logAt, freshAt, backupAt);
}

int PosixHost::ReplaceKeeping(std::string_view from, std::string_view to, std::string_view keep) {
  const DirectoryOf fromDir(*this, from), toDir(*this, to), keepDir(*this, keep);
  for (const DirectoryOf* d : {&fromDir, &toDir, &keepDir}) {
    if (d->Error() != 0) return d->Error();
  }
  const At fromAt(fromDir), toAt(toDir), keepAt(keepDir);
  if (Exists(keepAt)) return kIoAccessDenied;
  if (::linkat(toAt.dir, toAt.name, keepAt.dir, keepAt.name, 0) != 0) {
    if (errno == EEXIST) return kIoAccessDenied;
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS ||
        errno == EMLINK) {
      return kNotSupported;
    }
    if (errno != ENOENT) return IoCodeFromErrno(errno);
    // Nothing under `to` to keep: it takes `from` only while still free.
    if (RenameAt2(fromAt, toAt, RENAME_NOREPLACE) == 0) return 0;
    return errno == EEXIST ? kIoAccessDenied : IoCodeFromErrno(errno);
  }
  if (RenameAt(fromAt, toAt) == 0) return 0;
  const int err = errno;
  ::unlinkat(keepAt.dir, keepAt.name, 0);
  return IoCodeFromErrno(err);
}

namespace {

// The full path of the directory open as `fd`, as the kernel names it now;
// empty when it cannot tell.
std::string PathOfDirectory(int fd) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char text[PATH_MAX];
  const ssize_t n = ::readlink(proc, text, sizeof text);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof text) || text[0] != '/') return {};
  return {text, static_cast<size_t>(n)};
}

}  // namespace

int PosixHost::ResolveLinks(std::string_view name, char* out, size_t room, size_t* length) {
  HostPath path(name);
  WalkEnd end;
  const int rc = Walk(path.text, &end);
  if (rc != 0) return rc;
  const std::string_view last(end.last);
  // Only a directory that a last component lies in is pinned: "." and ".."
  // name directories themselves.
  const bool inDirectory = end.parent >= 0 && last != "." && last != "..";
  std::string resolved;
  if (end.nameIsLink && end.object >= 0) {
    // The name is a link to an existing object: where that object lies.
    resolved = PathOfDirectory(inDirectory ? end.parent : end.object);
    if (inDirectory && !resolved.empty()) {
      if (resolved != "/") resolved += '/';
      resolved += last;
    }
    if (resolved.empty()) {  // no /proc: the name's text once more
      char* real = ::realpath(path.text, nullptr);
      if (real != nullptr) resolved = real;
      ::free(real);
    }
  }
  if (!resolved.empty()) {
    if (resolved.size() <= room) resolved.copy(out, resolved.size());
    *length = resolved.size();  // the whole length: a target too long to hold is never cut
    if (inDirectory) {
      Pin(std::string_view(resolved).substr(0, LastComponentStart(resolved)), end.parent);
      end.parent = -1;
    }
    return 0;
  }
  size_t n = name.size() < room ? name.size() : room;
  std::memcpy(out, name.data(), n);
  *length = n;
  // A link to nothing leaves the directory its text leads to unpinned: the
  // name as given lies elsewhere. A name that leads nowhere (a directory
  // missing on the way) has no directory to hold.
  const std::string_view dir = DirectoryPart(path);
  if (inDirectory && !end.nameIsLink && std::string_view(path.text + dir.size()) == last) {
    Pin(dir, end.parent);
    end.parent = -1;
  }
  return 0;
}

namespace {

// A process that breaks a lease by opening the file makes the kernel signal
// the lease's holder, with SIGIO unless the descriptor names another
// signal. The run needs no notice: it lets go of every lease within a
// bounded time anyway. So the notice goes to SIGURG, which the program
// ignores, and SIGIO keeps its meaning for the program. The lease's holder
// must own the file or have CAP_LEASE; the error otherwise.
int TakeLease(int fd, int type) {
  ::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, type) == 0) return 0;
  return errno;
}

int64_t NowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// How long a writer may keep the log open before it counts as one that
// holds it: a program that opens the log for each line it adds has it
// open for microseconds at a time, even on a busy machine far less than
// this.
constexpr int64_t kWriterWaitNs = 1'000'000'000;

// The pause before look number `look` (1, 2, ...): short at first, then up
// to 5 ms. False when an interrupt the program is about to act on cut it
// short: the caller gives up looking.
bool PauseBeforeLook(int look) {
  long ns = 100'000L << (look < 6 ? look - 1 : 5);
  if (ns > 5'000'000L) ns = 5'000'000L;
  struct timespec pause {
    0, ns
  };
  while (::nanosleep(&pause, &pause) != 0) {
    if (!TryAgain(errno)) return false;
  }
  return true;
}

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The access mode the descriptor `fd` of process `pid` was opened with, read
// from its fdinfo; -1 when it cannot be read.
int AccessModeOf(const char* pid, const char* fd) {
  char path[600];
  std::snprintf(path, sizeof path, "/proc/%s/fdinfo/%s", pid, fd);
  FILE* info = std::fopen(path, "re");
  if (info == nullptr) return -1;
  int mode = -1;
  char line[128];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    unsigned long flags;
    if (std::sscanf(line, "flags: %lo", &flags) == 1) {
      mode = static_cast<int>(flags & O_ACCMODE);
      break;
    }
  }
  std::fclose(info);
  return mode;
}

// The program's name of process `pid` as /proc shows it, into `who`.
void NameWriter(const char* pid, Writer* who) {
  who->process = static_cast<uint32_t>(std::strtoul(pid, nullptr, 10));
  who->program[0] = '\0';
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/comm", pid);
  FILE* comm = std::fopen(path, "re");
  if (comm == nullptr) return;
  if (std::fgets(who->program, sizeof who->program, comm) == nullptr) who->program[0] = '\0';
  std::fclose(comm);
  who->program[std::strcspn(who->program, "\n")] = '\0';
}

struct ProcScan {
  bool writer = false;  // a process has the file open for writing
  bool hidden = false;  // some process's descriptors could not be examined
};

// Looks through every other process's open descriptors for the file
// `target` open for writing; the first such process goes into `who`.
ProcScan ScanProcesses(const struct stat& target, Writer* who) {
  ProcScan scan;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    scan.hidden = true;
    return scan;
  }
  char self[24];
  std::snprintf(self, sizeof self, "%d", static_cast<int>(::getpid()));
  while (const dirent* p = ::readdir(proc)) {
    if (!AllDigits(p->d_name) || std::strcmp(p->d_name, self) == 0) continue;
    char fdDir[300];
    std::snprintf(fdDir, sizeof fdDir, "/proc/%s/fd", p->d_name);
    DIR* fds = ::opendir(fdDir);
    if (fds == nullptr) {
      if (errno != ENOENT) scan.hidden = true;  // ENOENT: the process has ended
      continue;
    }
    while (const dirent* f = ::readdir(fds)) {
      if (!AllDigits(f->d_name)) continue;
      char fdPath[600];
      std::snprintf(fdPath, sizeof fdPath, "%s/%s", fdDir, f->d_name);
      struct stat st;
      if (::stat(fdPath, &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) {
        continue;
      }
      int mode = AccessModeOf(p->d_name, f->d_name);
      if (mode < 0) scan.hidden = true;
      if (mode == O_WRONLY || mode == O_RDWR) {
        scan.writer = true;
        NameWriter(p->d_name, who);
        break;
      }
    }
    ::closedir(fds);
    if (scan.writer) break;
  }
  ::closedir(proc);
  return scan;
}

// Waits, for up to kWriterWaitNs, for a moment in which no other process
// has the file of `h` open for writing. The kernel grants a read lease on
// a descriptor open for reading only just then, whoever the writer and in
// whatever PID namespace, and ignores readers; with `keep` the lease stays,
// and from then on an opener for writing waits for it. Where no lease may
// be had, the processes /proc shows decide.
Sharing AwaitNoWriter(int h, bool keep, Writer* who) {
  *who = Writer{};
  const int64_t deadline = NowNs() + kWriterWaitNs;
  for (int look = 0;; ++look) {
    if (look > 0 && !PauseBeforeLook(look)) return Sharing::kUnknown;
    const int err = TakeLease(h, F_RDLCK);
    if (err == 0) {
      if (!keep) ::fcntl(h, F_SETLEASE, F_UNLCK);
      return Sharing::kNoWriter;
    }
    const bool last = NowNs() >= deadline;
    if (err == EAGAIN && !last) continue;
    struct stat target;
    if (::fstat(h, &target) != 0) return Sharing::kUnknown;
    const ProcScan scan = ScanProcesses(target, who);
    if (err == EAGAIN) return scan.writer ? Sharing::kWriter : Sharing::kBusyUnseen;
    if (!scan.writer) return scan.hidden || keep ? Sharing::kUnknown : Sharing::kNoWriter;
    if (last) return Sharing::kWriter;
  }
}

}  // namespace

Sharing PosixHost::SharingOf(FileHandle h, Writer* who) { return AwaitNoWriter(h, false, who); }

Sharing PosixHost::HoldFromWriters(FileHandle h, std::string_view, Writer* who) {
  return AwaitNoWriter(h, true, who);
}

// An opener for writing breaks the read lease: until the lease is let go,
// the kernel reports it as one on its way to none.
bool PosixHost::WriterWaits(FileHandle h) { return ::fcntl(h, F_GETLEASE) != F_RDLCK; }

// A write lease: granted only while no other process has the file open at
// all, and every open by another process waits for it, one that would not
// wait (O_NONBLOCK) failing with EAGAIN.
bool PosixHost::HoldFromOpeners(FileHandle h) {
  if (TakeLease(h, F_WRLCK) != 0) return false;
  heldFromOpeners_ = h;
  return true;
}

void PosixHost::LetGo(FileHandle h) {
  ::fcntl(h, F_SETLEASE, F_UNLCK);
  if (h != heldFromOpeners_) return;
  heldFromOpeners_ = kNoHandle;
  // GNU tail -F opens the name it follows without waiting and, refused,
  // looks again only when the file's attributes change: setting the times
  // of a file just written to now makes it look, and changes nothing else.
  ::futimens(h, nullptr);
}

namespace {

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

}  // namespace

namespace {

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

std::string_view PosixHost::LastFailureText() {
  if (g_failedWords != nullptr) return g_failedWords;
  if (g_failedErrno == 0) return {};
  const char* said = std::strerror(g_failedErrno);
  if (g_consoleUtf8) return said;
  // In the locale's own character set: made UTF-8, as names are.
  static char utf8[512];
  size_t n = 0;
  std::mbstate_t state{};
  for (const char* p = said; *p != '\0' && n + 4 < sizeof utf8;) {
    wchar_t ch = 0;
    const size_t len = std::mbrtowc(&ch, p, std::strlen(p), &state);
    if (len == 0 || len > MB_LEN_MAX) {  // not a character here: leave it as it is
      state = std::mbstate_t{};
      utf8[n++] = *p++;
      continue;
    }
    n += ch < 0x10000 ? EncodeUtf8(static_cast<char16_t>(ch), utf8 + n) : 0;
    p += len;
  }
  return std::string_view(utf8, n);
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

Date PosixHost::Today() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  Date d;
  d.year = static_cast<uint16_t>(local.tm_year + 1900);
  d.month = static_cast<uint16_t>(local.tm_mon + 1);
  d.day = static_cast<uint16_t>(local.tm_mday);
  d.weekday = static_cast<uint16_t>(local.tm_wday);
  return d;
}

void PosixHost::Exit(int code) { std::_Exit(code); }

int PosixHost::FindCaseBlind(std::string_view name, char* out, size_t room) {
  if (name.size() > kMaxStr) return 0;  // no such name reaches the disk whole
  const size_t start = LastComponentStart(name);
  const std::string_view last = name.substr(start);
  if (last.empty()) return 0;
  const DirectoryOf dir(*this, name);
  if (dir.Error() != 0) return 0;
  // A descriptor of its own: the listing must start at the directory's
  // first entry whatever an earlier listing read.
  const int fd = OpenAt(dir.Fd(), ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  int count = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view found(entry->d_name);
    if (!SameNameCaseBlind(found, last)) continue;
    if (++count == 1 && name.size() <= room) {
      name.copy(out, start);
      found.copy(out + start, found.size());
    }
  }
  ::closedir(d);
  return count;
}

}  // namespace kestravo

namespace kestravo {

Host& StartNativeHost(int argc, const char* const* argv) {
  static PosixHost host;
  host.Start(argc, argv);
  return host;
}

}  // namespace kestravo
