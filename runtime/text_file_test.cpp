/*
 * Checks text files against an in-memory host, whose file contents the tests compare byte for byte
 * with what was written. Most tests open OUT, shrink the buffer to reach its edges, write, close
 * and then compare, since text may wait in the buffer until the close. Status codes are read with
 * TakeStatus, which also clears them for the next step.
 */
#include "runtime/text_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }

  std::string WrittenTo(const char* name) { return host.files[name].data; }

  void OpenOut() {
    // OpenWrite refuses a name that exists, and the tests that loop over buffer sizes open OUT
    // again on each turn.
    host.files.erase("OUT");
    BindName(f, Str("OUT"));
    OpenWrite(f);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(TakeStatus(f), 0);
  }

  MemoryHost host;
  TextFile f;
};

TEST_F(TextFileTest, WritingPadsAndEndsLinesWithCrLf) {
  OpenOut();
  WriteStr(f, Str("x"));
  WriteEol(f);
  WriteStr(f, Str("ab"), 4);
  WriteStr(f, Str("abc"), 2);
  // 18 blanks, more than the 16 that PadTo writes at a time, so its loop runs twice. The width of
  // 2 above is shorter than its text and adds nothing.
  WriteStr(f, Str("ab"), 20);
  WriteChar(f, 'c', 3);
  WriteInt(f, -5, 4);
  WriteInt(f, 123);
  WriteEol(f);
  EXPECT_EQ(f.status, 0);
  CloseText(f);
  EXPECT_EQ(TakeStatus(f), 0);
  EXPECT_EQ(WrittenTo("OUT"), "x\r\n  ababc" + std::string(18, ' ') + "ab  c  -5123\r\n");
}

TEST_F(TextFileTest, DiskFileReceivesTextWhenTheBufferFillsAndAtClose) {
  OpenOut();
  // Must follow OpenOut, whose BindName puts the full size back.
  SetBufferSize(f, 4);
  WriteStr(f, Str("abcde"));
  WriteEol(f);  // a line end does not put a disk file's buffer out
  // The fifth letter and the CR LF make three waiting bytes, one short of a full buffer.
  EXPECT_EQ(WrittenTo("OUT"), "abcd");
  CloseText(f);
  EXPECT_EQ(TakeStatus(f), 0);
  EXPECT_EQ(WrittenTo("OUT"), "abcde\r\n");
  EXPECT_EQ(f.mode, FileMode::kClosed);
}

TEST_F(TextFileTest, FailedTransferSetsStatusAndEmptiesTheBuffer) {
  OpenOut();
  SetBufferSize(f, 4);
  // Every write fails from here on, until the -1 below lifts the limit.
  host.failWritesAfterBytes = 0;
  WriteStr(f, Str("abcdef"));
  // The first four bytes fill the buffer and their transfer fails. WriteBytes stops there, so "ef"
  // is never buffered and only "xy" reaches the file later.
  EXPECT_EQ(TakeStatus(f), 101);
  host.failWritesAfterBytes = -1;
  WriteStr(f, Str("xy"));
  CloseText(f);
  EXPECT_EQ(TakeStatus(f), 0);
  EXPECT_EQ(WrittenTo("OUT"), "xy");
}

TEST_F(TextFileTest, OperationsOnAFileInTheWrongModeSetTheirCodes) {
  using Op = std::function<void(TextFile&)>;
  const Op writeStr = [](TextFile& t) { WriteStr(t, Str("a")); };
  const Op writeChar = [](TextFile& t) { WriteChar(t, 'a'); };
  const Op writeInt = [](TextFile& t) { WriteInt(t, 7); };
  const Op writeEol = [](TextFile& t) { WriteEol(t); };
  const Op writeSpan = [](TextFile& t) {
    // The marks after the two bytes give a block copy kLineScan bytes it may read without leaving
    // the string.
    const std::string line = "a\n" + std::string(kLineScan, '#');
    WriteSpan(t, reinterpret_cast<const unsigned char*>(line.data()), 2);
  };
  const Op close = [](TextFile& t) { CloseText(t); };
  enum class Mode { kClosed, kReading };
  struct Case {
    const char* what;
    Mode mode;
    Op op;
    int code;
  } cases[] = {
      {"WriteStr closed", Mode::kClosed, writeStr, 105},
      {"WriteStr reading", Mode::kReading, writeStr, 105},
      {"WriteChar reading", Mode::kReading, writeChar, 105},
      {"WriteInt closed", Mode::kClosed, writeInt, 105},
      {"WriteEol reading", Mode::kReading, writeEol, 105},
      {"WriteSpan closed", Mode::kClosed, writeSpan, 105},
      {"WriteSpan reading", Mode::kReading, writeSpan, 105},
      {"CloseText closed", Mode::kClosed, close, 103},
  };
  host.files["IN"].data = "line\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Binding anew gives every case a closed file with no status, whatever the case before it did.
    BindName(f, Str("IN"));
    if (c.mode == Mode::kReading) OpenRead(f);
    ASSERT_EQ(TakeStatus(f), 0);
    c.op(f);
    EXPECT_EQ(TakeStatus(f), c.code);
    // Closed here because the next BindName would drop the handle without closing it. The status
    // is then cleared whether or not a close took place.
    if (f.mode != FileMode::kClosed) CloseText(f);
    TakeStatus(f);
  }
  EXPECT_EQ(host.files["IN"].data, "line\r\n");
}

TEST_F(TextFileTest, FailedOpensLeaveTheFileClosed) {
  OpenRead(f);  // never bound
  EXPECT_EQ(TakeStatus(f), 102);
  OpenWrite(f);
  EXPECT_EQ(TakeStatus(f), 102);
  BindName(f, Str("MISSING"));
  OpenRead(f);
  EXPECT_EQ(TakeStatus(f), 2);
  EXPECT_EQ(f.mode, FileMode::kClosed);
  // The new log is created, never written over a file that has its name.
  host.files["THERE"].data = "kept";
  BindName(f, Str("THERE"));
  OpenWrite(f);
  // The code for a name that is already taken; the content check below shows the old bytes were
  // not touched.
  EXPECT_EQ(TakeStatus(f), 5);
  EXPECT_EQ(f.mode, FileMode::kClosed);
  EXPECT_EQ(WrittenTo("THERE"), "kept");
}

TEST_F(TextFileTest, PendingStatusStopsWriting) {
  OpenOut();
  WriteStr(f, Str("kept"));
  // A failure set by hand: the four writes after it must leave no trace, and the successful
  // transfer at close must not clear it.
  f.status = 5;
  WriteStr(f, Str("lost"));
  WriteChar(f, '!');
  WriteInt(f, 42);
  WriteEol(f);
  // Closing does not look at the pending status: the buffer still goes out.
  CloseText(f);
  EXPECT_EQ(f.mode, FileMode::kClosed);
  EXPECT_EQ(TakeStatus(f), 5);
  EXPECT_EQ(WrittenTo("OUT"), "kept");
}

TEST_F(TextFileTest, LinesOfEveryLengthAreWrittenWholeWithCrLf) {
  // 0 keeps the full buffer. All the lines together take 33152 bytes, less than 64 KiB, so that
  // turn writes only at close, while the small sizes split lines at many different places.
  for (uint32_t bufSize : {0u, 2u, 63u, 64u, 65u, 66u, 257u}) {
    SCOPED_TRACE("buffer " + std::to_string(bufSize));
    OpenOut();
    if (bufSize != 0) SetBufferSize(f, bufSize);
    std::string expected;
    for (int len = 0; len <= 255; ++len) {
      std::string text;
      // Neighbouring letters differ and the start shifts with the length, so a lost, doubled or
      // moved byte shows in the comparison.
      for (int i = 0; i < len; ++i) text += static_cast<char>('A' + (i * 7 + len) % 26);
      WriteStr(f, Str(text));
      WriteEol(f);
      ASSERT_EQ(f.status, 0);
      expected += text + "\r\n";
    }
    CloseText(f);
    EXPECT_EQ(WrittenTo("OUT"), expected);
  }
}

// Stretches of kept lines, as the pass hands them over: what lies after a
// stretch in its buffer is read but never written, and the file gets every
// stretch in order, whatever their sizes against the buffer's.
TEST_F(TextFileTest, StretchesOfEverySizeAreWrittenWhole) {
  for (uint32_t bufSize : {0u, 64u, 65u, 257u}) {
    SCOPED_TRACE("buffer " + std::to_string(bufSize));
    OpenOut();
    if (bufSize != 0) SetBufferSize(f, bufSize);
    std::string expected;
    // Sizes run 1, 8, 15 up to 295, on both sides of each small buffer. With a buffer of 65, the
    // stretch of 36 meets 29 waiting bytes and fills it exactly; from 71 on, stretches go straight
    // to the file. With the full buffer all of them take WriteSpan's short path.
    for (uint32_t size = 1; size <= 300; size += 7) {
      // The fill is a lower-case letter, so a "#" in the file would mean that bytes past a stretch
      // were written.
      std::string stretch(size - 1, static_cast<char>('a' + size % 26));
      stretch += '\n';
      // The bytes after the stretch that a block copy reads.
      const std::string source = stretch + std::string(kLineScan, '#');
      WriteSpan(f, reinterpret_cast<const unsigned char*>(source.data()), size);
      ASSERT_EQ(f.status, 0);
      expected += stretch;
    }
    CloseText(f);
    EXPECT_EQ(TakeStatus(f), 0);
    EXPECT_EQ(WrittenTo("OUT"), expected);
  }
}

}  // namespace
}  // namespace kestravo
