// The POSIX host on a scratch directory: the opens the archive of dropped
// lines needs, cutting a file back, and the mode a created file takes.
#include "runtime/posix_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kestravo {
namespace {

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestravo-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 public:  // for the cases' own set-up
  std::string At(const char* name) const { return (dir_ / name).string(); }
  void Put(const char* name, const std::string& data, mode_t mode = 0644) {
    const int fd = ::open(At(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(At(name).c_str(), mode), 0);
  }
  std::string Get(const char* name) const {
    std::string data;
    const int fd = ::open(At(name).c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return data;
  }
  mode_t ModeOf(const char* name) const {
    struct stat st {};
    ::stat(At(name).c_str(), &st);
    return st.st_mode & 07777;
  }

  std::filesystem::path dir_;
  PosixHost host_;
};

// Both opens that take a regular file alone refuse the rest without
// following a link or waiting for a FIFO's other end.
TEST_F(PosixFiles, FileOnlyOpensRefuseAnythingButARegularFile) {
  struct Case {
    const char* what;
    std::function<void(PosixFiles&)> make;  // makes "X"
    int code;
  } cases[] = {
      {"a link to a regular file",
       [](PosixFiles& t) {
         t.Put("TARGET", "target");
         ASSERT_EQ(::symlink("TARGET", t.At("X").c_str()), 0);
       },
       5},
      {"a link to nowhere",
       [](PosixFiles& t) { ASSERT_EQ(::symlink("MISSING", t.At("X").c_str()), 0); }, 5},
      {"a FIFO nobody writes to",
       [](PosixFiles& t) { ASSERT_EQ(::mkfifo(t.At("X").c_str(), 0600), 0); }, 5},
      {"a directory", [](PosixFiles& t) { ASSERT_EQ(::mkdir(t.At("X").c_str(), 0700), 0); }, 5},
      {"nothing", [](PosixFiles&) {}, 2},
  };
  for (OpenMode mode : {OpenMode::kReadFileOnly, OpenMode::kReadAppendFileOnly}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (mode == OpenMode::kReadFileOnly ? ", read only" : ", read and append"));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      c.make(*this);
      FileHandle h = kNoHandle;
      ::alarm(10);  // a FIFO's open that waits for a writer ends the test here
      EXPECT_EQ(host_.Open(At("X"), mode, &h), c.code);
      ::alarm(0);
      EXPECT_EQ(h, kNoHandle);
    }
    FileHandle h = kNoHandle;
    EXPECT_EQ(host_.Open(At("NODIR/X"), mode, &h), 2);
    Put("X", "x");
    EXPECT_EQ(host_.Open(At("X/Y"), mode, &h), 3);
  }
  if (::geteuid() != 0) {
    Put("READONLY", "x", 0444);
    FileHandle h = kNoHandle;
    EXPECT_EQ(host_.Open(At("READONLY"), OpenMode::kReadAppendFileOnly, &h), 5);
  }
}

TEST_F(PosixFiles, ReadAppendOpenReadsFromTheStartAndWritesAtTheEnd) {
  Put("ARCHIVE", "\x1f\x8b old member");
  FileHandle h = kNoHandle;
  ASSERT_EQ(host_.Open(At("ARCHIVE"), OpenMode::kReadAppendFileOnly, &h), 0);
  EXPECT_EQ(::fcntl(h, F_GETFL) & O_NONBLOCK, 0);
  char magic[2];
  size_t got = 0;
  ASSERT_EQ(host_.Read(h, magic, sizeof magic, &got), 0);
  EXPECT_EQ(std::string(magic, got), "\x1f\x8b");
  ASSERT_EQ(host_.Write(h, "A", 1), 0);
  // Another program adds to the file by seeking to its end, as a DOS
  // program does: our next write still lands after its bytes.
  const int other = ::open(At("ARCHIVE").c_str(), O_WRONLY);
  ASSERT_GE(other, 0);
  ::lseek(other, 0, SEEK_END);
  ASSERT_EQ(::write(other, "B", 1), 1);
  ::close(other);
  ASSERT_EQ(host_.Write(h, "C", 1), 0);
  // The end of the file is read where it lies, the writes still at the end.
  char tail[8] = {};
  ASSERT_EQ(host_.ReadAt(h, 10, tail, sizeof tail, &got), 0);
  EXPECT_EQ(std::string(tail, got), "berABC");
  ASSERT_EQ(host_.ReadAt(h, 100, tail, sizeof tail, &got), 0);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(host_.Write(h, "D", 1), 0);
  ASSERT_EQ(host_.Close(h), 0);
  EXPECT_EQ(Get("ARCHIVE"), "\x1f\x8b old memberABCD");
}

// The program cuts a member it appended off again when the run fails: the
// file is as it was, and a later write follows straight on.
TEST_F(PosixFiles, TruncateCutsTheFileBackAndTheNextWriteFollows) {
  for (OpenMode mode : {OpenMode::kReadAppendFileOnly, OpenMode::kCreateExclusive}) {
    SCOPED_TRACE(mode == OpenMode::kCreateExclusive ? "created" : "existing");
    std::filesystem::remove(At("ARCHIVE"));
    if (mode == OpenMode::kReadAppendFileOnly) Put("ARCHIVE", "");
    FileHandle h = kNoHandle;
    ASSERT_EQ(host_.Open(At("ARCHIVE"), mode, &h), 0);
    ASSERT_EQ(host_.Write(h, "keep", 4), 0);
    ASSERT_EQ(host_.Write(h, "drop this", 9), 0);
    ASSERT_EQ(host_.Truncate(h, 4), 0);
    EXPECT_EQ(Get("ARCHIVE"), "keep");
    ASSERT_EQ(host_.Write(h, "more", 4), 0);
    ASSERT_EQ(host_.Truncate(h, 6), 0);
    ASSERT_EQ(host_.Close(h), 0);
    EXPECT_EQ(Get("ARCHIVE"), "keepmo");
  }
  FileHandle h = kNoHandle;
  ASSERT_EQ(host_.Open(At("ARCHIVE"), OpenMode::kRead, &h), 0);
  EXPECT_NE(host_.Truncate(h, 0), 0);  // not open for writing
  host_.Close(h);
  EXPECT_EQ(Get("ARCHIVE"), "keepmo");
}

// A file the program creates (the new log, the archive) is its user's alone
// until CopyOwnership gives it the log's owner, group and mode; the archive
// takes them after the new log, from the same log.
TEST_F(PosixFiles, CreatedFilesArePrivateUntilTheyTakeTheLogsOwnership) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t log, created;
  } cases[] = {{0644, 0644}, {0640, 0640}, {0600, 0600}, {0444, 0644}, {0604, 0604}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Put("LOG", "x", c.log);
    // Root can hand files to someone else: the copies must follow.
    if (root) {
      ASSERT_EQ(::chown(At("LOG").c_str(), 65534, 65534), 0);
    }
    FileHandle log = kNoHandle;
    ASSERT_EQ(host_.Open(At("LOG"), OpenMode::kRead, &log), 0);
    for (const char* name : {"NEW.LOG", "ARCHIVE.GZ"}) {
      SCOPED_TRACE(name);
      FileHandle created = kNoHandle;
      ASSERT_EQ(host_.Open(At(name), OpenMode::kCreateExclusive, &created), 0);
      EXPECT_EQ(ModeOf(name) & 077, 0u);
      ASSERT_EQ(host_.CopyOwnership(log, created), 0);
      EXPECT_EQ(ModeOf(name), c.created);
      struct stat st {
      }, logSt{};
      ASSERT_EQ(::fstat(created, &st), 0);
      ASSERT_EQ(::fstat(log, &logSt), 0);
      EXPECT_EQ(st.st_uid, logSt.st_uid);
      EXPECT_EQ(st.st_gid, logSt.st_gid);
      ASSERT_EQ(host_.Close(created), 0);
    }
    host_.Close(log);
  }
}

// A new log that cannot hold the old one's ACL (a pipe takes no extended
// attributes at all) gives its group what the ACL granted the group: the
// group's own entry limited by the mask, never the mask, which is what the
// old log's group bits show.
TEST_F(PosixFiles, WithoutTheAclTheGroupGetsWhatTheAclGranted) {
  struct Case {
    const char* acl;  // nullptr: the mode alone
    mode_t group;
  } cases[] = {
      {nullptr, 040},
      {"u::rw-,u:4444:rw-,g::r--,m::rw-,o::r--", 040},
      {"u::rw-,u:4444:rw-,g::rw-,m::r--,o::---", 040},
      {"u::rw-,g::rwx,g:4444:r--,m::r-x,o::---", 050},
      {"u::r--,u:4444:rw-,g::---,m::rw-,o::r--", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl != nullptr ? c.acl : "no ACL");
    std::filesystem::remove(At("LOG"));
    Put("LOG", "x", 0640);
    FileHandle log = kNoHandle;
    ASSERT_EQ(host_.Open(At("LOG"), OpenMode::kRead, &log), 0);
    if (c.acl != nullptr) {
      acl_t acl = ::acl_from_text(c.acl);
      ASSERT_NE(acl, nullptr);
      const int set = ::acl_set_fd(log, acl);
      ::acl_free(acl);
      if (set != 0) {
        host_.Close(log);
        GTEST_SKIP() << "the file system under " << dir_ << " keeps no ACLs";
      }
    }
    struct stat logSt {};
    ASSERT_EQ(::fstat(log, &logSt), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(host_.CopyOwnership(log, pipeEnds[1]), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(pipeEnds[1], &st), 0);
    EXPECT_EQ(st.st_mode & 0777, (logSt.st_mode & 0707) | 0200 | c.group);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    host_.Close(log);
  }
}

// Once a name is resolved, its directory is the one every later call on
// that directory's names works in, even after the directory is exchanged
// for another under its name; the name may lead there through a link.
TEST_F(PosixFiles, ADirectoryResolvedOnceIsTheOneUsedAfterAnExchange) {
  for (const bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "a link to the log" : "the log itself");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    for (const char* d : {"logs", "decoy"}) ASSERT_EQ(::mkdir(At(d).c_str(), 0700), 0);
    Put("logs/LOG", "mine");
    Put("decoy/LOG", "decoy");
    if (throughLink) {
      ASSERT_EQ(::symlink("logs/LOG", At("LINK").c_str()), 0);
    }
    char out[kMaxStr];
    size_t n = 0;
    ASSERT_EQ(host_.ResolveLinks(At(throughLink ? "LINK" : "logs/LOG"), out, sizeof out, &n), 0);
    const std::string log(out, n);
    // A link is told by the full name of its target.
    ASSERT_EQ(log,
              throughLink ? std::filesystem::canonical(At("logs/LOG")).string() : At("logs/LOG"));
    const std::string dir = log.substr(0, log.size() - 3);
    ASSERT_EQ(
        ::renameat2(AT_FDCWD, At("logs").c_str(), AT_FDCWD, At("decoy").c_str(), RENAME_EXCHANGE),
        0);
    // What stood as "logs" now stands as "decoy", and the reverse.
    EXPECT_EQ(host_.Stat(log).size, 4);
    FileHandle h = kNoHandle;
    ASSERT_EQ(host_.Open(log, OpenMode::kRead, &h), 0);
    char buf[8];
    size_t got = 0;
    ASSERT_EQ(host_.Read(h, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), "mine");
    host_.Close(h);
    ASSERT_EQ(host_.Open(dir + "TMP", OpenMode::kCreateExclusive, &h), 0);
    ASSERT_EQ(host_.Write(h, "new", 3), 0);
    ASSERT_EQ(host_.Rename(dir + "TMP", dir + "NEW", false), 0);
    ASSERT_EQ(host_.SwapIn(log, dir + "NEW", dir + "BAK", h), 0);
    host_.Close(h);
    EXPECT_EQ(host_.FindCaseBlind(dir + "bak", out, sizeof out), 1);
    EXPECT_EQ(std::string(out, dir.size() + 3), dir + "BAK");
    uint16_t attr = 0;
    ASSERT_EQ(host_.SetAttr(log, 1), 0);
    ASSERT_EQ(host_.GetAttr(log, &attr), 0);
    EXPECT_EQ(attr & 1, 1);
    ASSERT_EQ(host_.Erase(dir + "BAK"), 0);
    EXPECT_EQ(host_.SyncDirectoryOf(log), 0);
    EXPECT_EQ(Get("decoy/LOG"), "new");
    EXPECT_EQ(ModeOf("decoy/LOG") & 0200, 0u);
    EXPECT_EQ(std::filesystem::exists(At("decoy/BAK")), false);
    EXPECT_EQ(Get("logs/LOG"), "decoy");
    EXPECT_EQ(ModeOf("logs/LOG"), 0644u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(At("logs")), {}), 1);
  }
}

}  // namespace
}  // namespace kestravo
