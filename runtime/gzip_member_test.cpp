#include "runtime/gzip_member.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/memory_host.h"
#ifdef _WIN32
#include "runtime/windows_host.h"
#else
#include "runtime/posix_host.h"
#endif

namespace kestravo {
namespace {

// The texts of the gzip members of `file`, one after the other, as zcat
// reads them. A member that does not start with the gzip magic, or is cut
// short, fails the test.
std::vector<std::string> Members(const std::string& file) {
  std::vector<std::string> texts;
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) {
    ADD_FAILURE() << "inflateInit2";
    return texts;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  z.avail_in = static_cast<uInt>(file.size());
  while (z.avail_in > 0) {
    const size_t start = file.size() - z.avail_in;
    if (file.compare(start, 2, "\x1f\x8b") != 0) {
      ADD_FAILURE() << "no gzip magic at byte " << start;
      break;
    }
    std::string text;
    int rc;
    do {
      unsigned char out[16 * 1024];
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      text.append(reinterpret_cast<char*>(out), sizeof out - z.avail_out);
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {
      ADD_FAILURE() << "member " << texts.size() << " at byte " << start << " ends with " << rc;
      break;
    }
    texts.push_back(text);
    inflateReset(&z);
  }
  inflateEnd(&z);
  return texts;
}

// Whether `file` holds exactly the members `texts`; a difference is told by
// where it starts, not by texts of megabytes.
::testing::AssertionResult HoldsMembers(const std::string& file,
                                        const std::vector<std::string>& texts) {
  const std::vector<std::string> got = Members(file);
  if (got.size() != texts.size()) {
    return ::testing::AssertionFailure() << got.size() << " members, not " << texts.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == texts[i]) continue;
    size_t at = 0;
    while (at < got[i].size() && at < texts[i].size() && got[i][at] == texts[i][at]) ++at;
    return ::testing::AssertionFailure()
           << "member " << i << " has " << got[i].size() << " bytes, not " << texts[i].size()
           << ", and differs from byte " << at;
  }
  return ::testing::AssertionSuccess();
}

// Lines as a mailer writes them, with numbers that vary so that deflate
// has work to do, about `bytes` long in all.
std::vector<std::string> LogLines(size_t bytes, uint32_t seed = 1) {
  static const char* const kTexts[] = {
      " Calling 2:5020/", " Address: 2:5020/", " \x91\xA8\xE1\xE2\xA5\xAC\xA0: BBS #",
      " Handshake: EMSI, ZedZap, 33600 bps, session ", " Connect 33600/ARQ/V34/LAPM/V42BIS #"};
  std::vector<std::string> lines;
  size_t total = 0;
  while (total < bytes) {
    seed = seed * 1103515245u + 12345u;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02u/03 %02u:%02u:%02u", seed % 28 + 1, seed / 7 % 24,
                  seed / 11 % 60, seed / 13 % 60);
    std::string line = stamp;
    line += kTexts[seed / 17 % 5];
    line += std::to_string(seed / 19 % 100000) + "\r\n";
    total += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

// Bytes that deflate cannot shrink, so the output fills its buffer early.
std::string Noise(size_t bytes) {
  std::string noise(bytes, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return noise;
}

// The memory host, with the size of every write it is given.
class RecordingHost : public MemoryHost {
 public:
  std::vector<size_t> writes;
  int Write(FileHandle h, const void* buf, size_t size) override {
    writes.push_back(size);
    return MemoryHost::Write(h, buf, size);
  }
};

class GzipMemberTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }
  FileHandle Open(const char* name, OpenMode mode) {
    FileHandle h = kNoHandle;
    EXPECT_EQ(host.Open(name, mode, &h), 0) << name;
    return h;
  }
  // One member of `pieces`, each given to Add on its own, written to `h`.
  void Write(FileHandle h, const std::vector<std::string>& pieces) {
    GzipMember member;
    ASSERT_EQ(member.Begin(h), 0);
    // deflate's window, chains and buffers come through the program's hooks,
    // taken when the member begins.
    EXPECT_GE(GzipMember::MemoryInUse(), size_t{256} * 1024);
    for (const std::string& p : pieces) ASSERT_EQ(member.Add(p.data(), p.size()), 0);
    ASSERT_EQ(member.Finish(), 0);
    EXPECT_FALSE(member.Active());
    EXPECT_EQ(GzipMember::MemoryInUse(), 0u);
  }
  RecordingHost host;
};

TEST_F(GzipMemberTest, AMemberInflatesToExactlyTheBytesAdded) {
  const std::vector<std::string> lines = LogLines(6 * 1024 * 1024);
  std::vector<std::string> toTheBlock = LogLines(64 * 1024 - 100, 7);
  toTheBlock.push_back(std::string(64 * 1024 - Joined(toTheBlock).size(), 'x'));
  toTheBlock.push_back("one more\r\n");
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
  } cases[] = {
      {"nothing added: an empty member", {}},
      {"one line", {"15/03 00:01:12 Remote date/time is 15 Mar 11 0:01\r\n"}},
      {"code page 866, NUL and Ctrl-Z",
       {"\x8F\xE0\xA8\xA2\xA5\xE2\r\n", std::string("\0\x1A\xFF", 3)}},
      {"empty pieces between lines", {"a\r\n", "", "", "b\r\n"}},
      {"lines that fill the block to its last byte, then one more", toTheBlock},
      {"a piece larger than the block between lines", {"x\r\n", Noise(200 * 1024), "y\r\n"}},
      {"a piece of exactly the block after a line", {"x\r\n", Noise(64 * 1024)}},
      {"several MB of a log's lines", lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.files.erase("ARCHIVE.GZ");
    FileHandle h = Open("ARCHIVE.GZ", OpenMode::kCreateExclusive);
    Write(h, c.pieces);
    EXPECT_EQ(host.Close(h), 0);
    EXPECT_TRUE(HoldsMembers(host.files["ARCHIVE.GZ"].data, {Joined(c.pieces)}));
  }
}

TEST_F(GzipMemberTest, CompressedBytesGoOutInWholeBuffers) {
  FileHandle h = Open("ARCHIVE.GZ", OpenMode::kCreateExclusive);
  host.writes.clear();
  Write(h, LogLines(4 * 1024 * 1024));
  ASSERT_GT(host.writes.size(), 2u);
  for (size_t i = 0; i + 1 < host.writes.size(); ++i) EXPECT_EQ(host.writes[i], 64u * 1024) << i;
  EXPECT_LE(host.writes.back(), 64u * 1024);
}

// A second run appends its member to the archive the first one left: read
// from the start (the magic), written at the end.
TEST_F(GzipMemberTest, MembersBackToBackReadAsTheirTextsInOrder) {
  const std::vector<std::string> first = LogLines(300 * 1024, 3);
  const std::vector<std::string> second = {"15/03 00:01:12 Calling 2:5020/52\r\n"};
  FileHandle h = Open("ARCHIVE.GZ", OpenMode::kCreateExclusive);
  Write(h, first);
  ASSERT_EQ(host.Close(h), 0);
  for (const std::vector<std::string>* text : {&second, &second, &first}) {
    h = Open("ARCHIVE.GZ", OpenMode::kReadAppendFileOnly);
    char magic[2] = {};
    size_t got = 0;
    ASSERT_EQ(host.Read(h, magic, sizeof magic, &got), 0);
    EXPECT_EQ(std::string(magic, got), "\x1f\x8b");
    Write(h, *text);
    ASSERT_EQ(host.Close(h), 0);
  }
  EXPECT_TRUE(HoldsMembers(host.files["ARCHIVE.GZ"].data,
                           {Joined(first), Joined(second), Joined(second), Joined(first)}));
}

// A failed write is the member's result from then on; the member writes
// nothing more, and its memory is given back for the next one.
TEST_F(GzipMemberTest, AFailedWriteIsReturnedAndEndsTheMember) {
  struct Case {
    const char* what;
    std::string text;
    int64_t failAfterBytes;  // the write that would pass this many fails
    int code;
    bool inAdd;  // the failure comes from Add, not Finish
  } cases[] = {
      {"the one write, at the end", "a short text\r\n", 0, 101, false},
      {"the first buffer, while adding", Noise(400 * 1024), 0, 160, true},
      {"a later buffer, while adding", Noise(400 * 1024), 3 * 64 * 1024, 101, true},
      {"the last piece, at the end", Noise(100 * 1024), 64 * 1024, 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.files.erase("ARCHIVE.GZ");
    host.failWritesAfterBytes = -1;
    FileHandle h = Open("ARCHIVE.GZ", OpenMode::kCreateExclusive);
    host.bytesWritten = 0;
    host.failWritesAfterBytes = c.failAfterBytes;
    host.writeFaultCode = c.code;
    GzipMember member;
    ASSERT_EQ(member.Begin(h), 0);
    int rc = 0;
    for (size_t at = 0; at < c.text.size() && rc == 0; at += 60) {
      rc = member.Add(c.text.data() + at, std::min<size_t>(60, c.text.size() - at));
    }
    EXPECT_EQ(rc, c.inAdd ? c.code : 0);
    if (rc == 0) rc = member.Finish();
    EXPECT_EQ(rc, c.code);
    const std::string written = host.files["ARCHIVE.GZ"].data;
    EXPECT_EQ(written.size(), static_cast<size_t>(c.failAfterBytes));
    host.failWritesAfterBytes = -1;
    EXPECT_EQ(member.Add("more", 4), c.code);
    EXPECT_EQ(member.Finish(), c.code);
    EXPECT_EQ(host.files["ARCHIVE.GZ"].data, written);
    member.Abandon();
    EXPECT_EQ(GzipMember::MemoryInUse(), 0u);
    // What the caller does next: cut the part written off, and go on.
    ASSERT_EQ(host.Truncate(h, 0), 0);
    Write(h, {"after\r\n"});
    EXPECT_TRUE(HoldsMembers(host.files["ARCHIVE.GZ"].data, {"after\r\n"}));
  }
}

// There is one stream: a second member waits for the first to end.
TEST_F(GzipMemberTest, OneMemberAtATime) {
  FileHandle h = Open("ARCHIVE.GZ", OpenMode::kCreateExclusive);
  GzipMember idle;
  EXPECT_EQ(idle.Add("x", 1), 103);
  EXPECT_EQ(idle.Finish(), 103);
  {
    GzipMember first, second;
    ASSERT_EQ(first.Begin(h), 0);
    EXPECT_EQ(second.Begin(h), 4);
    EXPECT_EQ(first.Begin(h), 4);
    EXPECT_EQ(second.Add("x", 1), 103);
    ASSERT_EQ(first.Add("first\r\n", 7), 0);
    ASSERT_EQ(first.Finish(), 0);
    ASSERT_EQ(second.Begin(h), 0);
    ASSERT_EQ(second.Add("second\r\n", 8), 0);
  }  // the second goes out of scope unfinished: it gives its memory back
  EXPECT_EQ(GzipMember::MemoryInUse(), 0u);
  Write(h, {"third\r\n"});
  // An abandoned member that never filled a buffer has written nothing.
  EXPECT_TRUE(HoldsMembers(host.files["ARCHIVE.GZ"].data, {"first\r\n", "third\r\n"}));
}

// zlib's memory is bounded: a member or a read whose stream would need more
// than is left fails with 162 and tells the request refused, writes
// nothing, holds nothing afterwards, and the next one within the bound
// goes as ever. Bounds below what deflate takes fail at each of its
// requests in turn.
TEST_F(GzipMemberTest, MemoryRefusedFailsTheStreamAndIsTold) {
  struct Bounded {
    ~Bounded() { GzipMember::LimitMemory(0); }
  } restore;
  const std::string text = "15/03 00:01:12 Calling 2:5020/52\r\n";
  FileHandle h = Open("ARCHIVE.GZ", OpenMode::kCreateExclusive);
  GzipMember member;
  ASSERT_EQ(member.Begin(h), 0);
  const size_t needed = GzipMember::MemoryInUse();
  ASSERT_EQ(member.Add(text.data(), text.size()), 0);
  ASSERT_EQ(member.Finish(), 0);
  EXPECT_EQ(GzipMember::MemoryRefused(), 0u);
  const std::string written = host.files["ARCHIVE.GZ"].data;
  for (size_t bound : {size_t{1}, needed / 4, needed / 2, needed - 1}) {
    SCOPED_TRACE(bound);
    GzipMember::LimitMemory(bound);
    EXPECT_EQ(member.Begin(h), 162);
    EXPECT_FALSE(member.Active());
    EXPECT_GT(GzipMember::MemoryRefused(), 0u);
    EXPECT_LE(GzipMember::MemoryRefused(), needed);
    EXPECT_EQ(GzipMember::MemoryInUse(), 0u);
    EXPECT_EQ(host.files["ARCHIVE.GZ"].data, written);
    MemberRead read;
    const auto size = static_cast<int64_t>(written.size());
    if (bound < needed / 8) {  // inflate takes far less than deflate
      EXPECT_EQ(ReadMember(h, 0, size, &read), 162);
      EXPECT_GT(GzipMember::MemoryRefused(), 0u);
      EXPECT_EQ(GzipMember::MemoryInUse(), 0u);
    }
  }
  GzipMember::LimitMemory(needed);  // exactly what deflate takes
  Write(h, {text});
  EXPECT_EQ(GzipMember::MemoryRefused(), 0u);
  MemberRead read;
  ASSERT_EQ(ReadMember(h, 0, static_cast<int64_t>(written.size()), &read), 0);
  EXPECT_EQ(read.outcome, MemberRead::Outcome::kWhole);
  EXPECT_EQ(read.textBytes, text.size());
  EXPECT_EQ(GzipMember::MemoryInUse(), 0u);
  EXPECT_TRUE(HoldsMembers(host.files["ARCHIVE.GZ"].data, {text, text}));
}

// The native host on a real file: the archive created, then appended to.
class NativeArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHost(&native_);
    dir_ = std::filesystem::temp_directory_path() /
           ("kestravo-gzip-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    name_ = (dir_ / "ARCHIVE.GZ").string();
    for (const std::string* text : {&first_, &second_}) {
      FileHandle h = kNoHandle;
      const OpenMode mode =
          text == &first_ ? OpenMode::kCreateExclusive : OpenMode::kReadAppendFileOnly;
      ASSERT_EQ(native_.Open(name_, mode, &h), 0);
      GzipMember member;
      ASSERT_EQ(member.Begin(h), 0);
      for (size_t at = 0; at < text->size(); at += 61) {
        ASSERT_EQ(member.Add(text->data() + at, std::min<size_t>(61, text->size() - at)), 0);
      }
      ASSERT_EQ(member.Finish(), 0);
      ASSERT_EQ(native_.Sync(h), 0);
      ASSERT_EQ(native_.Close(h), 0);
    }
  }
  void TearDown() override {
    SetHost(nullptr);
    std::filesystem::remove_all(dir_);
  }

#ifdef _WIN32
  WindowsHost native_;
#else
  PosixHost native_;
#endif
  std::filesystem::path dir_;
  std::string name_;
  const std::string first_ = Joined(LogLines(1024 * 1024, 5));
  const std::string second_ = "15/03 00:01:12 Calling 2:5020/52\r\n";
};

TEST_F(NativeArchive, ZlibReadsBothMembers) {
  std::string file;
  FileHandle h = kNoHandle;
  ASSERT_EQ(native_.Open(name_, OpenMode::kRead, &h), 0);
  char buf[64 * 1024];
  size_t got = 0;
  while (native_.Read(h, buf, sizeof buf, &got) == 0 && got > 0) file.append(buf, got);
  native_.Close(h);
  EXPECT_TRUE(HoldsMembers(file, {first_, second_}));
}

#ifndef _WIN32
TEST_F(NativeArchive, ZcatReadsBothTexts) {
  if (std::system("command -v zcat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zcat";
  FILE* zcat = ::popen(("zcat '" + name_ + "'").c_str(), "r");
  ASSERT_NE(zcat, nullptr);
  std::string text;
  char buf[64 * 1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, zcat)) > 0;) text.append(buf, n);
  EXPECT_EQ(::pclose(zcat), 0);
  EXPECT_TRUE(text == first_ + second_) << "zcat gave " << text.size() << " bytes";
}
#endif

}  // namespace
}  // namespace kestravo
