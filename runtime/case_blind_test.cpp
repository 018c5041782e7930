// FindCaseBlind on both hosts: the in-memory one the unit tests use and the
// POSIX one, on a scratch directory, must answer the same table alike.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/host.h"
#include "runtime/memory_host.h"
#ifndef _WIN32
#include "runtime/posix_host.h"
#endif

namespace kestravo {
namespace {

struct Case {
  const char* what;
  std::vector<std::string> entries;  // a trailing "/" makes a directory
  std::string query;
  int count;
  std::string found;  // checked when count is 1
};

const Case kCases[] = {
    {"exact name", {"T-MAIL.LOG"}, "T-MAIL.LOG", 1, "T-MAIL.LOG"},
    {"lower-case file, longer names beside it",
     {"t-mail.log", "t-mail.log.1", "t-mail.lo"},
     "T-MAIL.LOG",
     1,
     "t-mail.log"},
    {"two spellings", {"t-mail.log", "T-Mail.Log"}, "T-MAIL.LOG", 2, ""},
    {"the exact one among two still counts", {"T-MAIL.LOG", "t-mail.log"}, "t-mail.log", 2, ""},
    {"no such name", {"tmail.log"}, "T-MAIL.LOG", 0, ""},
    {"a directory counts as an entry", {"t-mail.log/"}, "T-MAIL.LOG", 1, "t-mail.log"},
    {"directory part kept as given", {"Logs/t-mail.log"}, "Logs/T-MAIL.LOG", 1, "Logs/t-mail.log"},
    {"directory part not matched", {"Logs/t-mail.log"}, "logs/T-MAIL.LOG", 0, ""},
    {"only the directory's own entries", {"Logs/sub/t-mail.log"}, "Logs/T-MAIL.LOG", 0, ""},
    {"no last component", {"Logs/t-mail.log"}, "Logs/", 0, ""},
    // Bytes beyond ASCII are the host's encoding: equal or not at all.
    {"code page 866 letters are not folded", {"\xA0.log"}, "\x80.LOG", 0, ""},
    {"non-ASCII bytes compared exactly",
     {"\xD0\xBB\xD0\xBE\xD0\xB3.log"},
     "\xD0\xBB\xD0\xBE\xD0\xB3.LOG",
     1,
     "\xD0\xBB\xD0\xBE\xD0\xB3.log"},
};

void Check(Host& host, const Case& c) {
  char out[300] = {};
  EXPECT_EQ(host.FindCaseBlind(c.query, out, sizeof out), c.count) << c.what;
  if (c.count == 1) {
    EXPECT_EQ(std::string(out, c.query.size()), c.found) << c.what;
  }
}

TEST(FindCaseBlind, MemoryHost) {
  for (const Case& c : kCases) {
    MemoryHost host;
    for (const std::string& e : c.entries) {
      if (e.back() == '/') {
        host.files[e.substr(0, e.size() - 1)].kind = FileKind::kDirectory;
      } else {
        host.files[e].data = "x";
      }
    }
    Check(host, c);
  }
}

#ifndef _WIN32
// The Windows host keeps the default: its disk compares names case-blind.
class PosixScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestravo-case-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  void Fill(const std::vector<std::string>& entries) {
    for (const auto& item : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove_all(item.path());
    }
    for (const std::string& e : entries) {
      std::filesystem::path p = dir_ / e;
      if (e.back() == '/') {
        std::filesystem::create_directories(p);
      } else {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "x";
      }
    }
  }
  std::filesystem::path dir_, previous_;
  PosixHost host_;
};

TEST_F(PosixScratch, FindCaseBlind) {
  for (const Case& c : kCases) {
    Fill(c.entries);
    Check(host_, c);
  }
  // Names come in DOS form: a "\" separates as "/" does, and the directory
  // part comes back as it was written.
  Fill({"Logs/t-mail.log"});
  Check(host_, {"backslash", {}, "Logs\\T-MAIL.LOG", 1, "Logs\\t-mail.log"});
  Check(host_, {"absolute",
                {},
                (dir_ / "Logs/T-MAIL.LOG").string(),
                1,
                (dir_ / "Logs/t-mail.log").string()});
  Check(host_, {"missing directory", {}, "Nowhere/T-MAIL.LOG", 0, ""});
}
#endif

// A host whose disk compares names case-blind already keeps the default.
TEST(FindCaseBlind, DefaultAnswersWhetherTheNameExists) {
  MemoryHost host;
  host.files["T-MAIL.LOG"].data = "x";
  char out[16] = {};
  EXPECT_EQ(host.Host::FindCaseBlind("T-MAIL.LOG", out, sizeof out), 1);
  EXPECT_EQ(std::string(out, 10), "T-MAIL.LOG");
  EXPECT_EQ(host.Host::FindCaseBlind("t-mail.log", out, sizeof out), 0);
}

TEST(SameNameCaseBlind, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(SameNameCaseBlind("T-Mail.Log", "t-mail.LOG"));
  EXPECT_FALSE(SameNameCaseBlind("T-MAIL.LOG", "T-MAIL.LOG "));
  EXPECT_FALSE(SameNameCaseBlind("[", "{"));  // 0x5B and 0x7B lie 32 apart too
  EXPECT_FALSE(SameNameCaseBlind("@", "`"));
  EXPECT_FALSE(SameNameCaseBlind("\x80", "\xA0"));
}

}  // namespace
}  // namespace kestravo
