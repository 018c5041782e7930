#include "runtime/file_access.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }
  MemoryHost host;
  TextFile text;
};

TEST_F(FileAccessTest, OpensReturnTheirCodesAndLeaveNonePending) {
  BindName(text, Str("OUT"));
  EXPECT_EQ(RewriteText(text), 0);
  EXPECT_EQ(text.mode, FileMode::kWriting);
  CloseText(text);
  // A name that is taken is refused, and its file left as it was.
  host.files["OUT"].data = "old";
  EXPECT_EQ(RewriteText(text), 5);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(host.files["OUT"].data, "old");
  BindName(text, Str("MISSING"));
  EXPECT_EQ(OpenTextFileOnly(text), 2);
  EXPECT_EQ(text.status, 0);
  BindName(text, Str("OUT"));
  EXPECT_EQ(OpenTextFileOnly(text), 0);
  EXPECT_EQ(text.mode, FileMode::kReading);
  CloseText(text);
  EXPECT_EQ(TakeStatus(text), 0);
}

// The new log is committed with the bytes still in its buffer.
TEST_F(FileAccessTest, CommitPutsTheBufferOutThenSyncs) {
  BindName(text, Str("OUT"));
  ASSERT_EQ(RewriteText(text), 0);
  WriteStr(text, Str("line"));
  WriteEol(text);
  EXPECT_EQ(host.files["OUT"].data, "");
  EXPECT_EQ(CommitText(text), 0);
  EXPECT_EQ(host.files["OUT"].data, "line\r\n");
  host.failSyncCode = 160;
  EXPECT_EQ(CommitText(text), 160);
  CloseText(text);
  EXPECT_EQ(CommitText(text), 105);  // not open for output
  EXPECT_EQ(text.status, 0);
}

}  // namespace
}  // namespace kestravo
