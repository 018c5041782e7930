/*
 * Holds the files of a test in a map from name to contents and plays the other programs that may
 * write to them. An open handle carries a name and an inode number: reads and writes look the name
 * up and check the number, while holds, other writers and delayed appends go by number and so
 * follow a file through renames. Both hold calls enter the handle in one table, and appends that
 * arrive meanwhile queue until LetGo, which Close also calls. Erasing a file leaves its handles
 * open: reading through them gives no bytes, and what they write is counted but kept nowhere.
 */
#include "runtime/memory_host.h"

#include <cstring>
#include <utility>

#include "runtime/console.h"
#include "runtime/interrupts.h"
#include "runtime/io_status.h"

namespace kestravo {

namespace {
// The memory host installed last; TheHost() cannot be asked, since no host
// may be installed at all when a host that never was installed goes away.
MemoryHost* g_installed = nullptr;
}  // namespace

MemoryHost::MemoryHost() = default;
MemoryHost::~MemoryHost() {
  // When another host was installed after this one, g_installed names that one, and the runtime
  // has to keep it.
  if (g_installed == this) {
    g_installed = nullptr;
    SetHost(nullptr);
  }
}

void MemoryHost::Install() {
  SetHost(this);
  g_installed = this;
  ClearInterrupt();
  StartConsole();
}

// Gives null when the name is gone or now stands for a file with another inode number, so an old
// handle never touches a new file that took over its name. Callers check the handle itself first,
// since null means only that there is no file behind it.
MemoryHost::File* MemoryHost::FileOf(FileHandle h) {
  auto it = open_.find(h);
  if (it == open_.end()) return nullptr;
  auto f = files.find(it->second.name);
  if (f == files.end() || f->second.inode != it->second.inode) return nullptr;
  return &f->second;
}

int MemoryHost::Open(std::string_view name, OpenMode mode, FileHandle* out) {
  if (failOpenCode != 0) return failOpenCode;
  std::string key(name);
  auto it = files.find(key);
  switch (mode) {
    case OpenMode::kReadFileOnly:
    case OpenMode::kReadAppendFileOnly:
      // The two file-only modes refuse links and anything but a regular file, then go through the
      // same checks as the plain modes.
      if (links.count(key) != 0) return kIoAccessDenied;
      if (it != files.end() && it->second.kind != FileKind::kRegular) return kIoAccessDenied;
      [[fallthrough]];
    case OpenMode::kRead:
    case OpenMode::kAppend:
      if (it == files.end()) return kIoFileNotFound;
      if (it->second.kind == FileKind::kDirectory) return kIoAccessDenied;
      // Bit 0 of attr refuses only the modes that write; reading such a file still works.
      if (mode != OpenMode::kRead && mode != OpenMode::kReadFileOnly && (it->second.attr & 1)) {
        return kIoAccessDenied;
      }
      break;
    case OpenMode::kCreateExclusive: {
      if (it != files.end()) return kIoAccessDenied;
      File f;
      f.inode = nextInode_++;
      it = files.emplace(key, f).first;
      break;
    }
  }
  // A test puts files straight into the map with inode 0. The number has to be settled before the
  // handle copies it, or FileOf would find a mismatch later.
  if (it->second.inode == 0) it->second.inode = nextInode_++;
  FileHandle h = next_++;
  const bool reading = mode == OpenMode::kRead || mode == OpenMode::kReadFileOnly;
  open_[h] = Open_{key, it->second.inode, 0, !reading,
                   mode == OpenMode::kCreateExclusive || mode == OpenMode::kAppend ||
                       mode == OpenMode::kReadAppendFileOnly};
  *out = h;
  return 0;
}

int MemoryHost::ReadAt(FileHandle h, int64_t offset, void* buf, size_t size, size_t* got) {
  *got = 0;
  if (open_.find(h) == open_.end()) return kIoInvalidHandle;
  File* f = FileOf(h);
  // The end of the file and an erased file both read as success with no bytes. The test also keeps
  // the subtraction below from wrapping: with 10 bytes of data, offset 8 and size 4 give min(4, 2)
  // = 2 bytes, and offset 10 gives none.
  if (f == nullptr || offset < 0 || static_cast<size_t>(offset) >= f->data.size()) return 0;
  const size_t n = std::min(size, f->data.size() - static_cast<size_t>(offset));
  std::memcpy(buf, f->data.data() + offset, n);
  *got = n;
  return 0;
}

int MemoryHost::Read(FileHandle h, void* buf, size_t size, size_t* got) {
  *got = 0;
  auto it = open_.find(h);
  if (it == open_.end()) return kIoInvalidHandle;
  File* f = FileOf(h);
  if (f == nullptr) return 0;
  size_t pos = it->second.pos;
  // Truncate does not move pos, so it can lie beyond the end here.
  if (pos >= f->data.size()) return 0;
  size_t n = std::min(size, f->data.size() - pos);
  std::memcpy(buf, f->data.data() + pos, n);
  it->second.pos += n;
  *got = n;
  return 0;
}

int MemoryHost::Write(FileHandle h, const void* buf, size_t size) {
  auto it = open_.find(h);
  if (it == open_.end() || !it->second.writable) return kIoInvalidHandle;
  // A write that would cross the limit fails whole and is not counted. With a limit of 10 and 8
  // bytes written, 3 more fail, yet 2 more after that still go in.
  if (failWritesAfterBytes >= 0 &&
      bytesWritten + static_cast<int64_t>(size) > failWritesAfterBytes) {
    return writeFaultCode;
  }
  File* f = FileOf(h);
  if (f != nullptr) {
    // The end is looked up at each write, so bytes another program added since the last one are
    // not overwritten.
    if (it->second.append) it->second.pos = f->data.size();
    size_t pos = it->second.pos;
    if (f->data.size() < pos + size) f->data.resize(pos + size);
    std::memcpy(f->data.data() + pos, buf, size);
  }
  it->second.pos += size;
  bytesWritten += static_cast<int64_t>(size);
  return 0;
}

int MemoryHost::Close(FileHandle h) {
  auto it = open_.find(h);
  if (it == open_.end()) return kIoInvalidHandle;
  // Ending the hold delivers the appends that waited for it. The handle is gone afterwards even
  // when failCloseCode reports a failure, so a second Close gives kIoInvalidHandle.
  MemoryHost::LetGo(h);
  open_.erase(it);
  return failCloseCode;
}

void MemoryHost::AppendAsAnotherProgram(const std::string& name, const std::string& bytes) {
  auto it = files.find(name);
  if (it == files.end()) {
    File f;
    f.inode = nextInode_++;
    it = files.emplace(name, f).first;
  }
  // Holds are compared by number, so the file needs one before Held is asked.
  if (it->second.inode == 0) it->second.inode = nextInode_++;
  if (Held(it->second.inode)) {
    waiting_.push_back({it->second.inode, bytes});
    return;
  }
  it->second.data += bytes;
}

// The name must exist, as at() throws otherwise. The number returned stays good for writing until
// CloseAsAnotherProgram, after which writing with it throws too.
int MemoryHost::OpenAsAnotherProgram(const std::string& name, Writer who) {
  File& f = files.at(name);
  if (f.inode == 0) f.inode = nextInode_++;
  others_[nextOther_] = {f.inode, who};
  return nextOther_++;
}

void MemoryHost::WriteAsAnotherProgram(int program, const std::string& bytes) {
  File* f = FileWithInode(others_.at(program).inode);
  if (f != nullptr) {
    f->data += bytes;
  } else {
    lost += bytes;
  }
}

void MemoryHost::CloseAsAnotherProgram(int program) { others_.erase(program); }

bool MemoryHost::Held(uint64_t inode) const {
  for (const auto& [h, held] : held_) {
    if (held == inode) return true;
  }
  return false;
}

MemoryHost::File* MemoryHost::FileWithInode(uint64_t inode) {
  for (auto& [name, f] : files) {
    if (f.inode == inode) return &f;
  }
  return nullptr;
}

const MemoryHost::OtherWriter* MemoryHost::WriterOf(FileHandle h) const {
  auto it = open_.find(h);
  if (it == open_.end()) return nullptr;
  for (const auto& [id, other] : others_) {
    if (other.inode == it->second.inode) return &other;
  }
  return nullptr;
}

// A preset answer comes back without touching who; it is filled in only when a writer from others_
// is found.
Sharing MemoryHost::SharingOf(FileHandle h, Writer* who) {
  if (sharing != Sharing::kNoWriter) return sharing;
  const OtherWriter* other = WriterOf(h);
  if (other == nullptr) return Sharing::kNoWriter;
  *who = other->who;
  return Sharing::kWriter;
}

Sharing MemoryHost::HoldFromWriters(FileHandle h, std::string_view, Writer* who) {
  if (holdAnswer != Sharing::kNoWriter) return holdAnswer;
  if (open_.count(h) == 0) return Sharing::kUnknown;
  const OtherWriter* other = WriterOf(h);
  if (other != nullptr) {
    *who = other->who;
    return Sharing::kWriter;
  }
  // The hold is kept by inode, so renaming the file does not end it. Several handles may hold the
  // same file.
  held_[h] = open_.at(h).inode;
  return Sharing::kNoWriter;
}

bool MemoryHost::WriterWaits(FileHandle h) {
  auto held = held_.find(h);
  if (held == held_.end()) return false;
  for (const Waiting& w : waiting_) {
    if (w.inode == held->second) return true;
  }
  return false;
}

bool MemoryHost::HoldFromOpeners(FileHandle h) {
  if (!holdsFromOpeners || open_.count(h) == 0 || WriterOf(h) != nullptr) return false;
  held_[h] = open_.at(h).inode;
  return true;
}

// Appends go in by order of arrival, each once no hold on its file is left. If handles 10 and 11
// both hold inode 3, letting go of 10 keeps its bytes waiting and letting go of 11 delivers them.
void MemoryHost::LetGo(FileHandle h) {
  // The hold has to be removed before the loop, or Held would still find it and nothing would be
  // delivered.
  if (held_.erase(h) == 0) return;
  std::vector<Waiting> still;
  for (Waiting& w : waiting_) {
    if (Held(w.inode)) {
      still.push_back(std::move(w));
    } else if (File* f = FileWithInode(w.inode)) {
      f->data += w.bytes;
    } else {
      lost += w.bytes;
    }
  }
  waiting_ = std::move(still);
}

int MemoryHost::Sync(FileHandle h) {
  if (open_.count(h) == 0) return kIoInvalidHandle;
  return failSyncCode;
}

int MemoryHost::SyncDirectoryOf(std::string_view) { return failSyncCode; }

int MemoryHost::Size(FileHandle h, int64_t* size) {
  if (open_.count(h) == 0) return kIoInvalidHandle;
  File* f = FileOf(h);
  *size = f ? static_cast<int64_t>(f->data.size()) : 0;
  return 0;
}

int MemoryHost::Truncate(FileHandle h, int64_t size) {
  auto it = open_.find(h);
  if (it == open_.end() || !it->second.writable) return kIoInvalidHandle;
  if (failTruncateCode != 0) return failTruncateCode;
  // Checked before the cast, which would turn -1 into an enormous size.
  if (size < 0) return kIoDeviceBase + 5;  // the POSIX host's EINVAL
  File* f = FileOf(h);
  if (f != nullptr) f->data.resize(static_cast<size_t>(size));
  return 0;
}

FileInfo MemoryHost::Stat(std::string_view name) {
  auto it = files.find(std::string(name));
  if (it == files.end()) return FileInfo{};
  FileInfo info;
  info.kind = it->second.kind;
  info.size = static_cast<int64_t>(it->second.data.size());
  info.inode = it->second.inode;
  info.device = 1;
  info.links = 0;
  for (const auto& [other, f] : files) {
    if (f.inode == it->second.inode) ++info.links;
  }
  return info;
}

FileInfo MemoryHost::StatHandle(FileHandle h) {
  auto it = open_.find(h);
  if (it == open_.end()) return FileInfo{};
  // Searched by inode and not by the handle's name, so the file is found under whatever name it
  // has now.
  for (auto& [name, f] : files) {
    if (f.inode == it->second.inode) return Stat(name);
  }
  return FileInfo{};
}

int MemoryHost::Erase(std::string_view name) {
  auto it = files.find(std::string(name));
  if (it == files.end()) return kIoFileNotFound;
  if (it->second.kind == FileKind::kDirectory) return kIoAccessDenied;
  files.erase(it);
  return 0;
}

int MemoryHost::Rename(std::string_view from, std::string_view to, bool replace) {
  if (failRenameCode != 0) return failRenameCode;
  auto src = files.find(std::string(from));
  if (src == files.end()) return kIoFileNotFound;
  std::string target(to);
  // A rename onto itself succeeds even without replace; the next check would refuse it because the
  // name exists.
  if (target == src->first) return 0;
  if (files.count(target) != 0 && !replace) return kIoAccessDenied;
  File moved = src->second;
  files.erase(src);
  files[target] = moved;
  // Open handles take the new name along. Without this FileOf would look under the old one and
  // treat the file as erased.
  for (auto& [h, o] : open_) {
    if (o.inode == moved.inode) o.name = target;
  }
  // After a swap that stopped half way, each rename off the log's name uses up one createdAgain
  // and the name is filled again. With 2, the first two renames find it taken again and the third
  // leaves it free.
  if (!swappedLog_.empty() && from == swappedLog_ && createdAgain > 0) {
    --createdAgain;
    AppendAsAnotherProgram(swappedLog_, createdInTheSwap);
  }
  return 0;
}

// Both steps in one call: no other program of a test can come between.
int MemoryHost::SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
                       FileHandle) {
  if (failSwapCode != 0) return failSwapCode;
  // All names are checked before the first rename, so a swap refused here leaves every file where
  // it was.
  if (!Exists(std::string(log)) || !Exists(std::string(fresh))) return kIoFileNotFound;
  if (Exists(std::string(backup))) return kIoAccessDenied;
  if (swapStopsHalfWay) {
    // The rename fault is set aside for this one step, so a test can have the swap stop half way
    // and the renames after it fail.
    const int failRename = std::exchange(failRenameCode, 0);
    MemoryHost::Rename(log, backup, false);
    failRenameCode = failRename;
    // Set after the rename above, so that on a first swap this rename does not use up a
    // createdAgain.
    swappedLog_ = log;
    if (!createdInTheSwap.empty()) AppendAsAnotherProgram(swappedLog_, createdInTheSwap);
    return kOldLogAside;
  }
  int status = MemoryHost::Rename(log, backup, false);
  if (status != 0) return status;
  status = MemoryHost::Rename(fresh, log, false);
  if (status != 0) MemoryHost::Rename(backup, log, false);
  return status;
}

int MemoryHost::ReplaceKeeping(std::string_view from, std::string_view to, std::string_view keep) {
  if (noSecondNames) return kNotSupported;
  // Tested here although Rename tests it too: by then the keep name would already have been made.
  if (failRenameCode != 0) return failRenameCode;
  if (!Exists(std::string(from))) return kIoFileNotFound;
  if (Exists(std::string(keep))) return kIoAccessDenied;
  // The copy has the same inode, so both names briefly stand for one file, as hard links do, until
  // the rename puts the new file under `to`.
  if (Exists(std::string(to))) files[std::string(keep)] = files[std::string(to)];
  return MemoryHost::Rename(from, to, true);
}

int MemoryHost::GetAttr(std::string_view name, uint16_t* attr) {
  auto it = files.find(std::string(name));
  if (it == files.end()) return kIoFileNotFound;
  *attr = it->second.attr;
  return 0;
}

int MemoryHost::SetAttr(std::string_view name, uint16_t attr) {
  auto it = files.find(std::string(name));
  if (it == files.end()) return kIoFileNotFound;
  it->second.attr = attr;
  return 0;
}

int MemoryHost::CopyOwnership(FileHandle, FileHandle) { return 0; }

int MemoryHost::ResolveLinks(std::string_view name, char* out, size_t room, size_t* length) {
  std::string resolved(name);
  for (int followed = 0; links.count(resolved) != 0; ++followed) {
    const Link& link = links.at(resolved);
    if (!link.trusted) return kIoAccessDenied;
    // Ends a circle of links. A chain of 40 still resolves; a 41st link is refused.
    if (followed == 40) return kIoPathNotFound;
    resolved = link.target;
  }
  // When the room is too small nothing is copied but the length is still given, so the caller must
  // compare the two before using out.
  if (resolved.size() <= room) std::memcpy(out, resolved.data(), resolved.size());
  *length = resolved.size();
  return 0;
}

// Keys are names as given, so a directory's entries are the keys that
// carry its part exactly and no separator after it.
int MemoryHost::FindCaseBlind(std::string_view name, char* out, size_t room) {
  const size_t start = LastComponentStart(name);
  const std::string_view dir = name.substr(0, start);
  const std::string_view last = name.substr(start);
  if (last.empty()) return 0;
  int count = 0;
  for (const auto& item : files) {
    const std::string_view entry(item.first);
    // The directory is compared first: an entry shorter than start fails there, before
    // substr(start) below could throw.
    if (entry.substr(0, start) != dir || LastComponentStart(entry) != start) continue;
    if (!SameNameCaseBlind(entry.substr(start), last)) continue;
    if (++count == 1 && name.size() <= room) entry.copy(out, entry.size());
  }
  return count;
}

bool MemoryHost::ConsoleWrite(const void* bytes, size_t size) {
  console.append(static_cast<const char*>(bytes), size);
  // Counts down on each write and fires once, at 0: with 2, two writes succeed and the third is
  // cut short, its bytes already in console. From -1 it only moves further from 0.
  if (consoleWritesBeforeInterrupt-- != 0) return true;
  NoteInterrupt(InterruptKind::kHostRequest);
  return false;
}

// Into the same console, in order; what went as it is is kept apart too,
// so a test sees which bytes were taken as names.
bool MemoryHost::ConsoleWriteAsIs(const void* bytes, size_t size) {
  consoleAsIs.append(static_cast<const char*>(bytes), size);
  return ConsoleWrite(bytes, size);
}

void MemoryHost::StdoutWrite(const void* bytes, size_t size) {
  standardOutput.append(static_cast<const char*>(bytes), size);
}

int MemoryHost::LockFile(FileHandle h) {
  const auto it = open_.find(h);
  if (it == open_.end()) return 0;
  for (const std::string& name : claimedByAnotherRun) {
    const auto f = files.find(name);
    // Compared by inode, so the claim also holds for a handle that was opened under another name.
    if (f != files.end() && f->second.inode == it->second.inode) return 5;
  }
  return 0;
}

// Returns at once and only counts. With releaseClaimsAfterPauses at 3, the third pause drops the
// claims and the next LockFile succeeds.
void MemoryHost::Pause(int) {
  ++pauses;
  if (pauses == releaseClaimsAfterPauses) claimedByAnotherRun.clear();
}

}  // namespace kestravo
