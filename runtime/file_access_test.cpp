/*
 * Runs the file operations against an in-memory host with failures switched on by its fields. The
 * tests check the returned code, the bytes that reached the file, and that IoStatus is 0
 * afterwards, so one failure cannot be taken for the next call's.
 */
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

TEST_F(FileAccessTest, RewriteTextCreatesOrEmptiesAndReturnsTheCode) {
  host.files["OUT"].data = "old";
  BindName(text, Str("OUT"));
  EXPECT_EQ(RewriteText(text), 0);
  EXPECT_EQ(host.files["OUT"].data, "");
  CloseText(text);
  // The first rewrite left OUT in place, so exclusive creation is refused.
  EXPECT_EQ(RewriteText(text, /*exclusive=*/true), 5);
  host.files["RO"].attr = kAttrReadOnly;
  BindName(text, Str("RO"));
  EXPECT_EQ(RewriteText(text), 5);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileAccessTest, LineOperationsReturnTheirStatusAndLeaveNonePending) {
  BindName(text, Str("OUT"));
  ASSERT_EQ(RewriteText(text), 0);
  CountedString line;
  EXPECT_EQ(ReadLine(text, line), 104);
  EXPECT_EQ(IoStatus, 0);
  // The line takes three bytes with its CR LF, more than this buffer holds, so the write fault
  // appears in WriteLine itself and not at the close.
  SetBufferSize(text, 2);
  host.failWritesAfterBytes = 0;
  EXPECT_EQ(WriteLine(text, Str("x")), 101);
  EXPECT_EQ(IoStatus, 0);
  host.failWritesAfterBytes = -1;
  EXPECT_EQ(WriteLine(text, Str("x")), 0);
  CloseText(text);
  EXPECT_EQ(TakeIoStatus(), 0);
  EXPECT_EQ(host.files["OUT"].data, "x\r\n");

  BindName(text, Str("OUT"));
  // The name is bound but the file not opened.
  EXPECT_EQ(WriteLine(text, Str("x")), 105);
  EXPECT_EQ(IoStatus, 0);
}

// The new log is committed with the bytes still in its buffer.
TEST_F(FileAccessTest, CommitPutsTheBufferOutThenSyncs) {
  BindName(text, Str("OUT"));
  ASSERT_EQ(RewriteText(text), 0);
  WriteLineText(text, Str("line"));
  EXPECT_EQ(host.files["OUT"].data, "");
  EXPECT_EQ(CommitText(text), 0);
  EXPECT_EQ(host.files["OUT"].data, "line\r\n");
  // Nothing is left to flush now, yet the sync still runs and its code comes back.
  host.failSyncCode = 160;
  EXPECT_EQ(CommitText(text), 160);
  CloseText(text);
  EXPECT_EQ(CommitText(text), 105);  // not open for output
  EXPECT_EQ(IoStatus, 0);
}

}  // namespace
}  // namespace kestravo
