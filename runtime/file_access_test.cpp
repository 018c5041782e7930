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
  RawFile raw;
  TextFile text;
};

TEST_F(FileAccessTest, OpenClearAttrOnAMissingFileTakesThePushBack) {
  BindName(raw, Str("MISSING"));
  EXPECT_EQ(OpenClearAttr(raw), 2);
  EXPECT_EQ(AttrStack.count, 0);
  EXPECT_FALSE(raw.open);
  EXPECT_EQ(IoStatus, 0);
  EXPECT_FALSE(host.Exists("MISSING"));

  BindName(text, Str("MISSING"));
  EXPECT_EQ(OpenTextClearAttr(text), 2);
  EXPECT_EQ(AttrStack.count, 0);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileAccessTest, OpenClearAttrOpensAReadOnlyFileAndLeavesItCleared) {
  const uint16_t before = kAttrReadOnly | kAttrHidden | kAttrArchive;
  host.files["RO"] = {"data", before};
  BindName(raw, Str("RO"));
  EXPECT_EQ(OpenClearAttr(raw), 0);
  EXPECT_TRUE(raw.open);
  EXPECT_EQ(host.files["RO"].attr, 0);
  EXPECT_EQ(AttrStack.count, 1);
  EXPECT_EQ(AttrStack.entries[1], before);

  host.files["RO2"] = {"line\r\n", kAttrReadOnly};
  BindName(text, Str("RO2"));
  EXPECT_EQ(OpenTextClearAttr(text), 0);
  EXPECT_EQ(text.mode, FileMode::kReading);
  EXPECT_EQ(host.files["RO2"].attr, 0);
  EXPECT_EQ(AttrStack.count, 2);
  EXPECT_EQ(AttrStack.entries[2], kAttrReadOnly);
}

TEST_F(FileAccessTest, FailedOpenStillClearsTheAttributes) {
  host.files["RO"] = {"data", kAttrReadOnly};
  host.failOpenCode = 4;
  BindName(raw, Str("RO"));
  EXPECT_EQ(OpenClearAttr(raw), 4);
  EXPECT_EQ(AttrStack.count, 0);
  EXPECT_EQ(host.files["RO"].attr, 0);
}

TEST_F(FileAccessTest, FiftyOpensAreAcceptedAndTheFiftyFirstStopsWith201) {
  host.files["F"].data = "x";
  BindName(raw, Str("F"));
  for (int i = 1; i <= kAttrStackSlots; ++i) ASSERT_EQ(OpenClearAttr(raw), 0) << i;
  EXPECT_EQ(AttrStack.count, 50);
  EXPECT_EQ(host.standardOutput, "");
  EXPECT_EQ(ExitCodeOf([&] { OpenClearAttr(raw); }), 201);
  EXPECT_EQ(host.standardOutput.rfind("Runtime error 201 at ", 0), 0u) << host.standardOutput;
  EXPECT_EQ(AttrStack.count, 50);
}

TEST_F(FileAccessTest, RenameThenEraseUsesTheNewName) {
  host.files["OLD"].data = "abc";
  BindName(text, Str("OLD"));
  EXPECT_EQ(RenameFile(text, Str("NEW")), 0);
  EXPECT_EQ(std::string(text.name.View()), "NEW");
  EXPECT_FALSE(host.Exists("OLD"));
  EXPECT_EQ(host.files["NEW"].data, "abc");
  EXPECT_EQ(EraseFile(text), 0);
  EXPECT_TRUE(host.files.empty());
  EXPECT_EQ(EraseFile(text), 2);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileAccessTest, FailedRenameKeepsTheNameAndReturnsTheCode) {
  host.files["A"].data = "a";
  host.files["B"].data = "b";
  BindName(text, Str("A"));
  EXPECT_EQ(RenameFile(text, Str("B")), 5);  // an existing target is refused
  EXPECT_EQ(std::string(text.name.View()), "A");
  EXPECT_EQ(host.files["B"].data, "b");
  host.failRenameCode = 17;
  EXPECT_EQ(RenameFile(text, Str("C")), 17);
  EXPECT_EQ(std::string(text.name.View()), "A");
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileAccessTest, RewriteTextCreatesOrEmptiesAndReturnsTheCode) {
  host.files["OUT"].data = "old";
  BindName(text, Str("OUT"));
  EXPECT_EQ(RewriteText(text), 0);
  EXPECT_EQ(host.files["OUT"].data, "");
  CloseText(text);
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
  EXPECT_EQ(WriteLine(text, Str("x")), 105);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileAccessTest, RawSizeCountsBytesAndNeedsAnOpenFile) {
  host.files["F"].data = std::string(1234, 'z');
  BindName(raw, Str("F"));
  EXPECT_EQ(RawSize(raw), 0);
  EXPECT_EQ(TakeIoStatus(), 103);
  ASSERT_EQ(OpenClearAttr(raw), 0);
  EXPECT_EQ(RawSize(raw), 1234);
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(FileAccessTest, GuardedEraseAndRenameSetIoStatus) {
  host.files["A"].data = "a";
  host.files["B"].data = "b";
  BindName(text, Str("A"));
  Rename(text, Str("B"));  // like the returning rename, it never replaces
  EXPECT_EQ(TakeIoStatus(), 5);
  EXPECT_EQ(std::string(text.name.View()), "A");
  Rename(text, Str("C"));
  EXPECT_EQ(TakeIoStatus(), 0);
  EXPECT_EQ(std::string(text.name.View()), "C");
  Erase(text);
  EXPECT_EQ(TakeIoStatus(), 0);
  EXPECT_EQ(host.files.size(), 1u);
  Erase(text);
  EXPECT_EQ(TakeIoStatus(), 2);
  Rename(text, Str("D"));
  EXPECT_EQ(TakeIoStatus(), 2);
  EXPECT_EQ(std::string(text.name.View()), "C");
}

TEST_F(FileAccessTest, RenameOverReplacesTheTargetAndTakesItsName) {
  host.files["A"].data = "a";
  host.files["B"].data = "b";
  BindName(text, Str("A"));
  EXPECT_EQ(RenameOver(text, Str("B")), 0);
  EXPECT_EQ(std::string(text.name.View()), "B");
  EXPECT_FALSE(host.Exists("A"));
  EXPECT_EQ(host.files.size(), 1u);
  EXPECT_EQ(host.files["B"].data, "a");
  EXPECT_EQ(RenameOver(text, Str("B")), 0);  // onto itself: nothing changes
  BindName(text, Str("MISSING"));
  EXPECT_EQ(RenameOver(text, Str("B")), 2);
  EXPECT_EQ(host.files["B"].data, "a");
  EXPECT_EQ(IoStatus, 0);
}

// A host whose files are all larger than 32 bits can count.
class HugeFileHost : public MemoryHost {
 public:
  int Size(FileHandle, int64_t* size) override {
    *size = 5'000'000'123;
    return 0;
  }
};

TEST(FileAccessHugeFile, RawSizeIsNotCutTo32Bits) {
  HugeFileHost host;
  host.Install();
  host.files["F"].data = "x";
  RawFile raw;
  BindName(raw, Str("F"));
  ASSERT_EQ(OpenClearAttr(raw), 0);
  EXPECT_EQ(RawSize(raw), 5'000'000'123);
}

}  // namespace
}  // namespace kestravo
