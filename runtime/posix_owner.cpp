// A file's owner, mode and extended attributes (ACLs among them): copied
// from the old log to the new one, and checked as kept.

#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/io_status.h"
#include "runtime/posix_internal.h"

namespace kestravo {

namespace {

// Extended attributes, ACLs among them, are copied through these buffers
// (the largest list and value Linux allows).
char g_attrNames[64 * 1024];
unsigned char g_attrValue[64 * 1024];
constexpr char kAclAccess[] = "system.posix_acl_access";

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

// The permission an access ACL (a 4-byte version, then entries of a 2-byte
// tag, a 2-byte permission and a 4-byte id, little-endian) grants the
// owning group: its own entry limited by the mask.
mode_t EffectiveGroupBits(const unsigned char* acl, size_t size) {
  constexpr unsigned kGroupObj = 0x04, kMask = 0x10;
  unsigned group = 0, mask = 7;
  for (size_t at = 4; at + 8 <= size; at += 8) {
    unsigned tag = acl[at] | acl[at + 1] << 8;
    unsigned perm = (acl[at + 2] | acl[at + 3] << 8) & 7;
    if (tag == kGroupObj) group = perm;
    if (tag == kMask) mask = perm;
  }
  return static_cast<mode_t>((group & mask) << 3);
}

// Copies every extended attribute of `from` that this process may set.
// When the access ACL is one it may not, `*groupBits` becomes what that ACL
// granted the owning group (it is left alone otherwise).
int CopyAttributes(int from, int to, mode_t* groupBits) {
  ssize_t listed = ::flistxattr(from, g_attrNames, sizeof g_attrNames);
  if (listed < 0) return MayNotSet(errno) ? 0 : IoCodeFromErrno(errno);
  for (ssize_t at = 0; at < listed;) {
    const char* name = g_attrNames + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    ssize_t size = ::fgetxattr(from, name, g_attrValue, sizeof g_attrValue);
    if (size < 0) {
      if (errno == ENODATA || MayNotSet(errno)) continue;  // gone, or not ours to read
      return IoCodeFromErrno(errno);
    }
    if (::fsetxattr(to, name, g_attrValue, static_cast<size_t>(size), 0) == 0) continue;
    if (!MayNotSet(errno)) return IoCodeFromErrno(errno, true);
    if (std::strcmp(name, kAclAccess) == 0) {
      *groupBits = EffectiveGroupBits(g_attrValue, static_cast<size_t>(size));
    }
  }
  return 0;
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
