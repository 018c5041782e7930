/*
 * Opens a named file through the host and measures it in whole records. Failures come back through
 * the I/O status, so a zero from RawSize may mean an empty file or an error.
 */
#include "runtime/raw_file.h"

#include <cstring>

#include "runtime/io_status.h"

namespace kestravo {

void BindName(RawFile& f, const CountedString& name) {
  f.name = NameUpToNul(name);
  f.bound = true;
  f.open = false;
  f.handle = kNoHandle;
}

void OpenRaw(RawFile& f, uint16_t recordSize) {
  if (f.open) CloseRaw(f);
  if (!f.bound) {
    SetIoStatus(kIoNotBound);
    return;
  }
  if (f.name.len == 0) {
    f.handle = 0;
  } else {
    FileHandle h = kNoHandle;
    int rc = TheHost().Open(f.name.View(), OpenMode::kReadWrite, &h);
    if (rc != 0) {
      SetIoStatus(rc);
      return;
    }
    f.handle = h;
  }
  f.open = true;
  f.recordSize = recordSize == 0 ? 1 : recordSize;
}

void CloseRaw(RawFile& f) {
  if (!f.open) return;
  // Handle 0 comes from an empty name, not from a host open, so it is left open here.
  if (f.handle > 0) TheHost().Close(f.handle);
  f.open = false;
  f.handle = kNoHandle;
}

int64_t RawSize(RawFile& f) {
  if (!f.open) {
    SetIoStatus(kIoNotOpen);
    return 0;
  }
  int64_t size = 0;
  int rc = TheHost().Size(f.handle, &size);
  if (rc != 0) {
    SetIoStatus(rc);
    return 0;
  }
  // OpenRaw turns a record size of 0 into 1, so this cannot divide by zero. A partial record is
  // dropped: 1000 bytes in records of 128 give 7.
  return size / f.recordSize;
}

}  // namespace kestravo
