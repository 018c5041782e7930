#include "runtime/file_access.h"

#include "runtime/io_status.h"

namespace kestravo {

AttrStackState AttrStack;

// What the allocator asks when it cannot satisfy a request. The program
// itself allocates nothing; the hook only fixes the answer should anything.
int (*HeapErrorHook)(size_t) = nullptr;

namespace {

constexpr FaultSite kSitePush = Site(0x0003, 0x0010);

// Pushes the file's attribute word and clears its attributes.
void PushAndClear(const CountedString& name) {
  RangeCheck(AttrStack.count + 1, 1, kAttrStackSlots, kSitePush);
  ++AttrStack.count;
  AttrStack.entries[AttrStack.count] = GetAttr(name);
  SetAttr(name, 0);
}

int PopOnFailure() {
  int status = TakeIoStatus();
  if (status != 0) --AttrStack.count;
  return status;
}

}  // namespace

void StartFileAccess() {
  HeapErrorHook = AllocFailHook;
  AttrStack.count = 0;
}

uint16_t GetAttr(const CountedString& name) {
  uint16_t attr = 0;
  if (TheHost().GetAttr(name.View(), &attr) != 0) return 0;
  return attr;
}

void SetAttr(const CountedString& name, uint16_t attr) {
  TheHost().SetAttr(name.View(), attr);
}

int OpenClearAttr(RawFile& f) {
  PushAndClear(f.name);
  OpenRaw(f, 1);
  return PopOnFailure();
}

int OpenTextClearAttr(TextFile& f) {
  PushAndClear(f.name);
  OpenRead(f);
  return PopOnFailure();
}

int OpenTextFileOnly(TextFile& f) {
  OpenRead(f, OpenMode::kReadFileOnly);
  return TakeIoStatus();
}

int RewriteText(TextFile& f, bool exclusive) {
  OpenWrite(f, exclusive);
  return TakeIoStatus();
}

void Erase(TextFile& f) {
  int rc = TheHost().Erase(f.name.View());
  if (rc != 0) SetIoStatus(rc);
}

int EraseFile(TextFile& f) {
  Erase(f);
  return TakeIoStatus();
}

namespace {

void RenameTo(TextFile& f, const CountedString& newName, bool replace) {
  int rc = TheHost().Rename(f.name.View(), newName.View(), replace);
  if (rc != 0) {
    SetIoStatus(rc);
    return;
  }
  f.name = newName;
}

}  // namespace

void Rename(TextFile& f, const CountedString& newName) { RenameTo(f, newName, false); }

int RenameFile(TextFile& f, const CountedString& newName) {
  Rename(f, newName);
  return TakeIoStatus();
}

int RenameOver(TextFile& f, const CountedString& target) {
  RenameTo(f, target, true);
  return TakeIoStatus();
}

int CommitText(TextFile& f) {
  if (f.mode != FileMode::kWriting) return kIoNotOpenForOutput;
  FlushBuffer(f);
  int status = TakeIoStatus();
  if (status != 0) return status;
  return f.standardHandle ? 0 : TheHost().Sync(f.handle);
}

int CommitDirectoryOf(const CountedString& name) {
  return TheHost().SyncDirectoryOf(name.View());
}

int AllocFailHook(size_t) { return 1; }

}  // namespace kestravo
