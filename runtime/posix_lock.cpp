// The claim on an open file against other runs of the program: an advisory
// lock (flock), which a program that asks for none never meets.

#include <sys/file.h>

#include <cerrno>

#include "runtime/io_status.h"
#include "runtime/posix_internal.h"

namespace kestravo {

int PosixHost::LockFile(FileHandle h) {
  int rc;
  do {
    rc = ::flock(h, LOCK_EX | LOCK_NB);
  } while (rc != 0 && TryAgain(errno));
  if (rc != 0 && errno == EWOULDBLOCK) return kIoAccessDenied;
  return 0;  // a file system without such locks: run unprotected, as DOS did
}

}  // namespace kestravo
