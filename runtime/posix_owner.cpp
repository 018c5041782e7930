// A file's owner, mode and extended attributes (ACLs among them): copied
// from the old log to the new one, the ACL through libacl and the other
// attributes through libattr, and checked as kept.

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/io_status.h"
#include "runtime/posix_internal.h"

namespace kestravo {

namespace {

// An attribute this process may not set, or that the file system cannot
// hold, is skipped as an owner it may not give is.
bool MayNotSet(int err) {
  return err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// An owner or mode the file system cannot hold (FAT through FUSE answers
// ENOSYS) is skipped as one this process may not give.
bool CannotHold(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// The names libattr is given for the two files. It uses them only in its
// messages, and just before it reports a failure it quotes the file the
// failure was on, then the attribute, if one: that tells a write to the new
// log from a read of the old one, and the reading of an attribute from the
// listing of them all.
constexpr char kOldLog[] = "the old log";
constexpr char kNewLog[] = "the new log";

// What libattr's copy met. It goes on past a failure to the next
// attribute, so the first failure that is not a skip is the copy's result.
struct AttributeCopy {
  bool onNewLog = false;        // the file named last
  bool attributeNamed = false;  // since the last failure
  bool aclListed = false;
  int result = 0;
} g_copy;

const char* NoteFileNamed(struct error_context*, const char* name) {
  if (name == kNewLog || name == kOldLog) {
    g_copy.onNewLog = name == kNewLog;
  } else {
    g_copy.attributeNamed = true;
  }
  return name;
}

// Called with errno as the failed call left it.
void NoteCopyFailure(struct error_context*, const char*, ...) {
  const int err = errno;
  const bool writing = g_copy.onNewLog, ofAnAttribute = g_copy.attributeNamed;
  g_copy.onNewLog = g_copy.attributeNamed = false;
  if (g_copy.result != 0 || MayNotSet(err)) return;
  if (err == ENODATA && ofAnAttribute && !writing) return;  // gone since it was listed
  g_copy.result = IoCodeFromErrno(err, writing);
}

// The access ACL is copied through libacl, every other attribute by libattr.
// It is read only where the old log's list names it, as the others are.
int NotTheAcl(const char* name, struct error_context*) {
  if (std::strcmp(name, "system.posix_acl_access") != 0) return 1;
  g_copy.aclListed = true;
  return 0;
}

// The permission an access ACL grants the owning group: its own entry
// limited by the mask.
mode_t EffectiveGroupBits(acl_t acl) {
  unsigned group = 0, mask = 7;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0) continue;
    const unsigned perm = (::acl_get_perm(permset, ACL_READ) == 1 ? 4U : 0U) |
                          (::acl_get_perm(permset, ACL_WRITE) == 1 ? 2U : 0U) |
                          (::acl_get_perm(permset, ACL_EXECUTE) == 1 ? 1U : 0U);
    if (tag == ACL_GROUP_OBJ) group = perm;
    if (tag == ACL_MASK) mask = perm;
  }
  return static_cast<mode_t>((group & mask) << 3);
}

// Copies the access ACL of `from` where it says more than the mode bits.
// One that says no more is what libacl makes of the mode where the ACL has
// gone since it was listed; the mode comes across anyway.
// When the process may not set it, `*groupBits` becomes what it granted the
// owning group (it is left alone otherwise).
int CopyAcl(int from, int to, mode_t* groupBits) {
  acl_t acl = ::acl_get_fd(from);
  if (acl == nullptr) return MayNotSet(errno) ? 0 : IoCodeFromErrno(errno);
  int rc = 0;
  if (::acl_equiv_mode(acl, nullptr) == 1 && ::acl_set_fd(to, acl) != 0) {
    if (MayNotSet(errno)) {
      *groupBits = EffectiveGroupBits(acl);
    } else {
      rc = IoCodeFromErrno(errno, true);
    }
  }
  ::acl_free(acl);
  return rc;
}

// Copies every extended attribute of `from` that this process may set, the
// access ACL among them (see CopyAcl for `*groupBits`).
//
// libattr gives up on the attributes still to copy once the new log's file
// system answers ENOSYS, where each other failure is met attribute by
// attribute. No file system answers so for one attribute and not the next:
// a kernel without the call does for all, and FUSE turns its server's
// ENOSYS into EOPNOTSUPP. Past a failure that fails the copy libattr still
// tries the rest, on a new log that is then thrown away.
int CopyAttributes(int from, int to, mode_t* groupBits) {
  g_copy = AttributeCopy{};
  struct error_context context = {NoteCopyFailure, NoteFileNamed, nullptr};
  ::attr_copy_fd(kOldLog, from, kNewLog, to, NotTheAcl, &context);  // its failures are in g_copy
  if (g_copy.result != 0) return g_copy.result;
  return g_copy.aclListed ? CopyAcl(from, to, groupBits) : 0;
}

}  // namespace

int PosixHost::GetAttr(std::string_view name, uint16_t* attr) {
  const DirectoryOf dir(*this, name);
  if (dir.Error() != 0) return dir.Error();
  struct stat st;
  if (::fstatat(dir.Fd(), dir.Last(), &st, 0) != 0) return IoCodeFromErrno(errno);
  uint16_t a = 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= 1;
  if (S_ISDIR(st.st_mode)) a |= 16;
  *attr = a;
  return 0;
}

int PosixHost::SetAttr(std::string_view name, uint16_t attr) {
  const DirectoryOf dir(*this, name);
  if (dir.Error() != 0) return dir.Error();
  struct stat st;
  if (::fstatat(dir.Fd(), dir.Last(), &st, 0) != 0) return IoCodeFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return 0;  // only files carry the read-only mark here
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = (attr & 1) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  if (wanted != mode && ::fchmodat(dir.Fd(), dir.Last(), wanted, 0) != 0) {
    return IoCodeFromErrno(errno);
  }
  return 0;
}

int PosixHost::CopyOwnership(FileHandle from, FileHandle to) {
  struct stat st;
  if (::fstat(from, &st) != 0) return IoCodeFromErrno(errno);
  // The owner and group first: the group's permissions are given only once
  // the file belongs to the old log's group.
  if (::fchown(to, st.st_uid, st.st_gid) != 0) {
    if (!CannotHold(errno)) return IoCodeFromErrno(errno, true);
    // Not permitted for another owner; keep at least the group if we may.
    if (::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0 && !CannotHold(errno)) {
      return IoCodeFromErrno(errno, true);
    }
  }
  // Where the old log has an ACL, fstat's group bits are its mask, which
  // the copied ACL keeps apart from the owning group's own entry. Should
  // the ACL not come across, the group gets what the ACL let it have,
  // never the mask.
  mode_t groupBits = st.st_mode & S_IRWXG;
  int rc = CopyAttributes(from, to, &groupBits);
  if (rc != 0) return rc;
  mode_t mode = (st.st_mode & 07777 & ~S_IRWXG) | groupBits | S_IWUSR;
  if (::fchmod(to, mode) != 0 && !CannotHold(errno)) return IoCodeFromErrno(errno, true);
  return 0;
}

namespace {

// Where every file is the mount's: FAT and exFAT, in the kernel or through
// FUSE (fusefat; exfat-fuse and ntfs-3g mount as "fuseblk"). The FUSE
// driver is known only by the type its mount shows.
bool HoldsNoOwners(int fd, const struct stat& st) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr long kExfatMagic = 0x2011BAB0;
  if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic) return true;
  if (fs.f_type != FUSE_SUPER_MAGIC) return false;
  FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  char want[32];
  std::snprintf(want, sizeof want, "%u:%u", major(st.st_dev), minor(st.st_dev));
  bool none = false;
  char line[4096];
  while (std::fgets(line, sizeof line, mounts) != nullptr) {
    // ID parent major:minor root point options [optional...] - type source ...
    char device[32];
    if (std::sscanf(line, "%*s %*s %31s", device) != 1 || std::strcmp(device, want) != 0) continue;
    const char* dash = std::strstr(line, " - ");
    char type[64];
    if (dash == nullptr || std::sscanf(dash + 3, "%63s", type) != 1) continue;
    none = std::strcmp(type, "fuseblk") == 0 || std::strncmp(type, "fuseblk.", 8) == 0 ||
           std::strstr(type, "fat") != nullptr;
    break;
  }
  std::fclose(mounts);
  return none;
}

void NameOfUser(uid_t uid, char* out, size_t room) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    std::snprintf(out, room, "%s", found->pw_name);
  } else {
    std::snprintf(out, room, "%u", static_cast<unsigned>(uid));
  }
}

void NameOfGroup(gid_t gid, char* out, size_t room) {
  struct group entry {};
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    std::snprintf(out, room, "%s", found->gr_name);
  } else {
    std::snprintf(out, room, "%u", static_cast<unsigned>(gid));
  }
}

bool InMyGroups(gid_t gid) {
  if (gid == ::getegid()) return true;
  gid_t groups[NGROUPS_MAX];
  const int n = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] == gid) return true;
  }
  return false;
}

}  // namespace

// As CopyOwnership gives them: root gives any owner and group, the owner
// any group of its own.
OwnerCheck PosixHost::CheckOwnerKept(FileHandle h) {
  OwnerCheck check;
  struct stat st;
  if (::fstat(h, &st) != 0) return check;  // CopyOwnership meets the failure itself
  const uid_t me = ::geteuid();
  if (me == 0) return check;
  const bool ownerKept = st.st_uid == me;
  if (ownerKept && InMyGroups(st.st_gid)) return check;
  if (HoldsNoOwners(h, st)) return check;
  check.kept = false;
  check.ownerLost = !ownerKept;
  NameOfUser(st.st_uid, check.owner, sizeof check.owner);
  NameOfGroup(st.st_gid, check.group, sizeof check.group);
  return check;
}

}  // namespace kestravo
