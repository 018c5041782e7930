// The case-blind lookup: how many entries of a name's directory match its
// last component, letter case aside, and the first of them.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/posix_internal.h"

namespace kestravo {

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
