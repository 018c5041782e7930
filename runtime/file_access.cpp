/*
 * Turns the status a text-file operation leaves pending into a returned code.
 */
#include "runtime/file_access.h"

#include "runtime/io_status.h"

namespace kestravo {

int OpenTextFileOnly(TextFile& f) {
  OpenRead(f);
  return TakeStatus(f);
}

int RewriteText(TextFile& f) {
  OpenWrite(f);
  return TakeStatus(f);
}

int CommitText(TextFile& f) {
  if (f.mode != FileMode::kWriting) return kIoNotOpenForOutput;
  FlushBuffer(f);
  int status = TakeStatus(f);
  if (status != 0) return status;
  // A standard handle is not synced: once its buffer is out, the commit reports success.
  return f.standardHandle ? 0 : TheHost().Sync(f.handle);
}

int CommitDirectoryOf(const CountedString& name) { return TheHost().SyncDirectoryOf(name.View()); }

}  // namespace kestravo
