// Files and descriptors: opening a name, reading, writing, syncing, cutting
// back, the facts of a file and erasing it. Names are taken relative to the
// directory DirectoryOf gives (posix_names.cpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/interrupts.h"
#include "runtime/io_status.h"
#include "runtime/posix_internal.h"

namespace kestravo {

namespace {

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

}  // namespace kestravo
