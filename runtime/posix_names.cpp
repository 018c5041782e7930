// Names and the directories they lie in: the walk of a name's links one
// component at a time, by the rule of ResolveLinks, and the directories
// pinned under the names the program spells them by.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/io_status.h"
#include "runtime/posix_internal.h"

namespace kestravo {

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

DirectoryOf::DirectoryOf(const PosixHost& host, std::string_view name) : path_(name) {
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

}  // namespace kestravo
