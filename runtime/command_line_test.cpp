/*
 * Runs the parameter functions against an in-memory host whose tail, program path and too-long
 * flag the tests set directly. The fixture installs that host before each test body; because the
 * functions read it on every call, assigning host.tail is enough to change the next answer.
 */
#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory_host.h"

namespace kestravo {
namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }
  std::vector<std::string> Params() {
    std::vector<std::string> out;
    // Asks for parameters 1 to ArgCount(), so a count above what ArgText finds shows up as empty
    // items at the end.
    const uint16_t n = ArgCount();
    for (uint16_t i = 1; i <= n; ++i) out.emplace_back(ArgText(i).View());
    return out;
  }
  MemoryHost host;
};

TEST_F(CommandLineTest, SplitsAtEveryByteUpToBlank) {
  struct Case {
    std::string tail;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"", {}},
      {" \t \r\n", {}},
      {"  a  b", {"a", "b"}},
      {"one\ttwo", {"one", "two"}},
      {std::string("x\0y", 3), {"x", "y"}},
      {"a\x01\x1F"
       "b",
       {"a", "b"}},
      {"'two words'", {"'two", "words'"}},              // quotes mean nothing here
      {"\x8F\xE0\xA8 \xFF", {"\x8F\xE0\xA8", "\xFF"}},  // code page 866 bytes belong to words
      {"/SaveDays:7 -NoEMSI log ", {"/SaveDays:7", "-NoEMSI", "log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tail \"" + c.tail + "\"");
    host.tail = c.tail;
    EXPECT_EQ(ArgCount(), c.params.size());
    EXPECT_EQ(Params(), c.params);
    // For an empty tail this asks for parameter 1, since 0 would give the program's path.
    EXPECT_EQ(ArgText(static_cast<uint16_t>(c.params.size() + 1)).len, 0);
  }
}

TEST_F(CommandLineTest, ParameterZeroIsTheProgramsPath) {
  host.tail = "a b";
  host.programPath = "/opt/fido/bin/kestravo";
  EXPECT_EQ(ArgText(0).View(), "/opt/fido/bin/kestravo");
  host.programPath = "";
  EXPECT_EQ(ArgText(0).len, 0);
}

TEST_F(CommandLineTest, ReadsTheHostAfreshOnEveryCall) {
  host.tail = "a b";
  EXPECT_EQ(ArgCount(), 2);
  host.tail = "c";
  EXPECT_EQ(ArgCount(), 1);
  EXPECT_EQ(ArgText(1).View(), "c");
  EXPECT_EQ(RawTail().View(), "c");
}

TEST_F(CommandLineTest, TailIsCutTo255BytesAndTooLongComesFromTheHost) {
  // 253 + 3 = 256 bytes, one over the limit: the cut drops the final c and leaves b as the second
  // parameter.
  host.tail = std::string(253, 'a') + " bc";
  EXPECT_EQ(RawTail().len, 255);
  EXPECT_EQ(ArgCount(), 2);
  EXPECT_EQ(ArgText(2).View(), "b");
  EXPECT_FALSE(RawTailTooLong());
  // The flag is separate from the tail's length: the 256-byte tail above left it false.
  host.tailTooLong = true;
  EXPECT_TRUE(RawTailTooLong());
}

TEST_F(CommandLineTest, AFullTailOfSingleBytesHolds128Parameters) {
  std::string tail;
  // 128 letters with 127 blanks between them make exactly 255 bytes.
  for (int i = 0; i < 128; ++i) tail += i == 0 ? "x" : " x";
  host.tail = tail;
  ASSERT_EQ(tail.size(), 255u);
  EXPECT_EQ(ArgCount(), 128);
  EXPECT_EQ(ArgText(128).View(), "x");
  EXPECT_EQ(ArgText(129).len, 0);
}

}  // namespace
}  // namespace kestravo
