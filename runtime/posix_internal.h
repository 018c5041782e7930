// What the parts of the POSIX host share among themselves; nothing outside
// runtime/posix_*.cpp includes this.
#pragma once

#include <errno.h>

#include <string_view>

#include "runtime/interrupts.h"
#include "runtime/posix_host.h"

namespace kestravo {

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

// Whether a call that failed with `err` is tried again. A call cut short by
// an interrupt the program is about to act on is not: a console on a full
// pipe or a hung device must not keep the run from ending as interrupted.
inline bool TryAgain(int err) { return err == EINTR && !InterruptPending(); }

// Notes the host's own words as the last failure, where it refused
// without an errno.
void NoteFailure(const char* words);

// Whether the console's character set is UTF-8, the encoding of names.
extern bool g_consoleUtf8;

void InstallSignals();

int OpenAt(int dir, const char* name, int flags);
void CloseFd(int fd);

// The directory of a name for the *at calls: the pinned descriptor when the
// name's directory part is pinned, else one walked for this call alone.
class DirectoryOf {
 public:
  DirectoryOf(const PosixHost& host, std::string_view name);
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

}  // namespace kestravo
