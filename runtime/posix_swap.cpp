// Renames, and the swap of a new log for the old one by whichever of
// links, an exchange or plain renames the file system offers.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/io_status.h"
#include "runtime/posix_internal.h"

namespace kestravo {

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

}  // namespace kestravo
