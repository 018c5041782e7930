#include "runtime/text_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/file_access.h"
#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

std::string S(const CountedString& s) { return std::string(s.View()); }

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }

  // Reads `contents` line by line through a buffer of `bufSize` bytes (0: the
  // default) the way every reader of a log does: ReadLine while not TextEof.
  std::vector<std::string> ReadAll(const std::string& contents, uint32_t bufSize) {
    host.files["LOG"].data = contents;
    BindName(f, Str("LOG"));
    if (bufSize != 0) SetBufferSize(f, bufSize);
    OpenRead(f);
    EXPECT_EQ(TakeIoStatus(), 0);
    std::vector<std::string> lines;
    while (!TextEof(f) && lines.size() < 100) {
      CountedString line = Str("junk");
      EXPECT_EQ(ReadLine(f, line), 0);
      lines.push_back(S(line));
    }
    // Past the end nothing is left: empty text, no failure, still at the end.
    for (int i = 0; i < 2; ++i) {
      CountedString line = Str("junk");
      EXPECT_EQ(ReadLine(f, line), 0);
      EXPECT_EQ(line.len, 0);
      EXPECT_TRUE(TextEof(f));
    }
    EXPECT_EQ(IoStatus, 0);
    CloseText(f);
    EXPECT_EQ(TakeIoStatus(), 0);
    return lines;
  }

  std::string WrittenTo(const char* name) { return host.files[name].data; }

  void OpenOut() {
    BindName(f, Str("OUT"));
    OpenWrite(f);
    ASSERT_EQ(TakeIoStatus(), 0);
  }

  MemoryHost host;
  TextFile f;
};

TEST_F(TextFileTest, ReadingRulesHoldForEveryBufferSize) {
  const std::string x127(127, 'x'), x255(255, 'x'), z255(255, '\x1a');
  struct Case {
    const char* what;
    std::string contents;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR", "a\rb", {"a", "b"}},
      {"lone LF", "a\nb\n", {"a", "b"}},
      {"LF then CR: two line ends", "a\n\rb", {"a", "", "b"}},
      {"LF then CR LF", "a\n\r\nb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"LF LF", "a\n\nb", {"a", "", "b"}},
      {"empty last line", "a\r\n\r\n", {"a", ""}},
      {"no final line end", "a\r\nb", {"a", "b"}},
      {"empty file", "", {}},
      {"only a line end", "\r\n", {""}},
      {"only an LF", "\n", {""}},
      {"Ctrl-Z inside a line is a character",
       "ab\x1a"
       "cd\r\nef\r\n",
       {"ab\x1a"
        "cd",
        "ef"}},
      {"Ctrl-Z at the end", "a\r\n\x1a", {"a"}},
      {"Ctrl-Z run at the end, no line end", "a\r\nb\x1a\x1a\x1a", {"a", "b"}},
      {"Ctrl-Z followed by CR LF", "a\x1a\r\n", {"a\x1a"}},
      {"Ctrl-Z line between lines", "a\r\n\x1a\r\nb", {"a", "\x1a", "b"}},
      {"Ctrl-Z first, text after",
       "\x1a"
       "abc",
       {"\x1a"
        "abc"}},
      {"Ctrl-Z bytes only", "\x1a\x1a", {}},
      {"300 Ctrl-Z then text", std::string(300, '\x1a') + "x\r\nn", {z255, "n"}},
      {"300 Ctrl-Z at the end", "a" + std::string(300, '\x1a'), {"a"}},
      {"300 characters", std::string(300, 'x') + "\r\nnext\r\n", {x255, "next"}},
      {"255 characters", x255 + "\r\nn", {x255, "n"}},
      {"256 characters, lone CR", std::string(256, 'x') + "\rn", {x255, "n"}},
      {"256 characters, lone LF", std::string(256, 'x') + "\nn", {x255, "n"}},
      {"long line rest with Ctrl-Z",
       std::string(260, 'x') + "\x1a"
                               "more\r\nn",
       {x255, "n"}},
      {"CR is byte 128, LF byte 129", x127 + "\r\nb", {x127, "b"}},
  };
  for (uint32_t bufSize : {1u, 2u, 3u, 4u, 5u, 127u, 128u, 129u, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(bufSize));
      EXPECT_EQ(ReadAll(c.contents, bufSize), c.lines);
    }
  }
}

TEST_F(TextFileTest, ReadStrLeavesTheLineEndAndStopsAtTheMaximum) {
  host.files["LOG"].data = "abcdef\r\nz";
  BindName(f, Str("LOG"));
  OpenRead(f);
  CountedString s;
  ReadStr(f, s, 4);
  EXPECT_EQ(S(s), "abcd");
  ReadStr(f, s, 255);
  EXPECT_EQ(S(s), "ef");
  ReadStr(f, s, 255);  // in front of the CR: nothing more on this line
  EXPECT_EQ(S(s), "");
  EXPECT_FALSE(TextEof(f));
  SkipLine(f);
  ReadStr(f, s, 255);
  EXPECT_EQ(S(s), "z");
  EXPECT_TRUE(TextEof(f));
  EXPECT_EQ(IoStatus, 0);
}

// A run of Ctrl-Z bytes longer than the reader holds back, read in pieces
// smaller than a line: every byte of it comes, then what follows.
TEST_F(TextFileTest, ALongCtrlZRunThatIsTextComesWhole) {
  const std::string run(600, '\x1a');
  for (uint32_t bufSize : {1u, 3u, 64u, 300u, 0u}) {
    SCOPED_TRACE(bufSize);
    host.files["LOG"].data = "a" + run + "bc\r\nd";
    BindName(f, Str("LOG"));
    if (bufSize != 0) SetBufferSize(f, bufSize);
    OpenRead(f);
    std::string line;
    for (CountedString s; ReadStr(f, s, 100), s.len != 0;) line += S(s);
    EXPECT_EQ(line, "a" + run + "bc");
    SkipLine(f);
    CountedString s;
    EXPECT_EQ(ReadLine(f, s), 0);
    EXPECT_EQ(S(s), "d");
    EXPECT_TRUE(TextEof(f));
    CloseText(f);
  }
}

// A mailer may go on appending after the reader has found the end: the
// Ctrl-Z bytes that ended the text then stand inside a line.
TEST_F(TextFileTest, TextAppendedAfterTheEndMarkMakesTheMarkText) {
  host.files["LOG"].data = "a\r\n\x1a\x1a";
  BindName(f, Str("LOG"));
  SetBufferSize(f, 3);
  OpenRead(f);
  CountedString s;
  EXPECT_EQ(ReadLine(f, s), 0);
  EXPECT_EQ(S(s), "a");
  EXPECT_TRUE(TextEof(f));
  host.files["LOG"].data += "b\r\n";
  EXPECT_FALSE(TextEof(f));
  EXPECT_EQ(ReadLine(f, s), 0);
  EXPECT_EQ(S(s),
            "\x1a\x1a"
            "b");
  EXPECT_TRUE(TextEof(f));
}

TEST_F(TextFileTest, WritingPadsAndEndsLinesWithCrLf) {
  OpenOut();
  EXPECT_EQ(WriteLine(f, Str("x")), 0);
  WriteStr(f, Str("ab"), 4);
  WriteStr(f, Str("abc"), 2);
  WriteStr(f, Str("ab"), 20);
  WriteChar(f, 'c', 3);
  WriteInt(f, -5, 4);
  WriteInt(f, 123);
  WriteEol(f);
  EXPECT_EQ(IoStatus, 0);
  CloseText(f);
  EXPECT_EQ(TakeIoStatus(), 0);
  EXPECT_EQ(WrittenTo("OUT"), "x\r\n  ababc" + std::string(18, ' ') + "ab  c  -5123\r\n");
}

TEST_F(TextFileTest, DiskFileReceivesTextWhenTheBufferFillsAndAtClose) {
  host.files["OUT"].data = "old contents";
  OpenOut();
  EXPECT_EQ(WrittenTo("OUT"), "");  // an existing file is emptied
  SetBufferSize(f, 4);
  WriteStr(f, Str("abcde"));
  WriteEol(f);  // a line end does not put a disk file's buffer out
  EXPECT_EQ(WrittenTo("OUT"), "abcd");
  CloseText(f);
  EXPECT_EQ(TakeIoStatus(), 0);
  EXPECT_EQ(WrittenTo("OUT"), "abcde\r\n");
  EXPECT_EQ(f.mode, FileMode::kClosed);
}

TEST_F(TextFileTest, FailedTransferSetsStatusAndEmptiesTheBuffer) {
  OpenOut();
  SetBufferSize(f, 4);
  host.failWritesAfterBytes = 0;
  WriteStr(f, Str("abcdef"));
  EXPECT_EQ(TakeIoStatus(), 101);
  host.failWritesAfterBytes = -1;
  WriteStr(f, Str("xy"));
  CloseText(f);
  EXPECT_EQ(TakeIoStatus(), 0);
  EXPECT_EQ(WrittenTo("OUT"), "xy");
}

TEST_F(TextFileTest, OperationsOnAFileInTheWrongModeSetTheirCodes) {
  using Op = std::function<void(TextFile&)>;
  CountedString s;
  const Op readStr = [&](TextFile& t) {
    s = Str("junk");
    ReadStr(t, s, 255);
  };
  const Op skipLine = [](TextFile& t) { SkipLine(t); };
  const Op eof = [](TextFile& t) { EXPECT_TRUE(TextEof(t)); };
  const Op writeStr = [](TextFile& t) { WriteStr(t, Str("a")); };
  const Op writeChar = [](TextFile& t) { WriteChar(t, 'a'); };
  const Op writeInt = [](TextFile& t) { WriteInt(t, 7); };
  const Op writeEol = [](TextFile& t) { WriteEol(t); };
  const Op close = [](TextFile& t) { CloseText(t); };
  enum class Mode { kClosed, kReading, kWriting };
  struct Case {
    const char* what;
    Mode mode;
    Op op;
    int code;
  } cases[] = {
      {"ReadStr closed", Mode::kClosed, readStr, 104},
      {"ReadStr writing", Mode::kWriting, readStr, 104},
      {"SkipLine closed", Mode::kClosed, skipLine, 104},
      {"TextEof closed", Mode::kClosed, eof, 104},
      {"TextEof writing", Mode::kWriting, eof, 104},
      {"WriteStr closed", Mode::kClosed, writeStr, 105},
      {"WriteStr reading", Mode::kReading, writeStr, 105},
      {"WriteChar reading", Mode::kReading, writeChar, 105},
      {"WriteInt closed", Mode::kClosed, writeInt, 105},
      {"WriteEol reading", Mode::kReading, writeEol, 105},
      {"CloseText closed", Mode::kClosed, close, 103},
  };
  host.files["IN"].data = "line\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BindName(f, Str(c.mode == Mode::kWriting ? "OUT" : "IN"));
    if (c.mode == Mode::kReading) OpenRead(f);
    if (c.mode == Mode::kWriting) OpenWrite(f);
    ASSERT_EQ(TakeIoStatus(), 0);
    c.op(f);
    EXPECT_EQ(TakeIoStatus(), c.code);
    EXPECT_EQ(s.len, 0);
    if (f.mode != FileMode::kClosed) CloseText(f);
    TakeIoStatus();
  }
  EXPECT_EQ(host.files["IN"].data, "line\r\n");
  EXPECT_EQ(host.files["OUT"].data, "");
}

TEST_F(TextFileTest, FailedOpensLeaveTheFileClosed) {
  OpenRead(f);  // never bound
  EXPECT_EQ(TakeIoStatus(), 102);
  OpenWrite(f);
  EXPECT_EQ(TakeIoStatus(), 102);
  BindName(f, Str("MISSING"));
  OpenRead(f);
  EXPECT_EQ(TakeIoStatus(), 2);
  EXPECT_EQ(f.mode, FileMode::kClosed);
  host.files["RO"].attr = kAttrReadOnly;
  BindName(f, Str("RO"));
  OpenWrite(f);
  EXPECT_EQ(TakeIoStatus(), 5);
  EXPECT_EQ(f.mode, FileMode::kClosed);
}

TEST_F(TextFileTest, PendingStatusStopsReadingAndWriting) {
  host.files["IN"].data = "line1\r\nline2\r\n";
  BindName(f, Str("IN"));
  OpenRead(f);
  IoStatus = 2;
  CountedString s = Str("junk");
  ReadStr(f, s, 255);
  EXPECT_EQ(s.len, 0);
  SkipLine(f);
  EXPECT_TRUE(TextEof(f));
  EXPECT_EQ(TakeIoStatus(), 2);  // the pending code survives untouched
  EXPECT_EQ(ReadLine(f, s), 0);
  EXPECT_EQ(S(s), "line1");  // nothing was consumed meanwhile
  CloseText(f);

  OpenOut();
  WriteStr(f, Str("kept"));
  IoStatus = 5;
  WriteStr(f, Str("lost"));
  WriteChar(f, '!');
  WriteInt(f, 42);
  WriteEol(f);
  // Closing does not look at the pending status: the buffer still goes out.
  CloseText(f);
  EXPECT_EQ(f.mode, FileMode::kClosed);
  EXPECT_EQ(TakeIoStatus(), 5);
  EXPECT_EQ(WrittenTo("OUT"), "kept");
}

// The reading rules a byte at a time, as the reference for whole logs.
std::vector<std::string> LinesOf(const std::string& data) {
  size_t end = data.size();
  while (end > 0 && data[end - 1] == '\x1a') --end;  // the end-of-file mark
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < end) {
    std::string line;
    while (i < end && data[i] != '\r' && data[i] != '\n') {
      if (line.size() < 255) line += data[i];
      ++i;
    }
    if (i < end && data[i++] == '\r' && i < end && data[i] == '\n') ++i;
    lines.push_back(line);
  }
  return lines;
}

// Lines of every length around the short lines that are scanned and copied
// whole, and around the 255-character limit, with every kind of line end and
// the pairs that read as two: the line end falls on every offset of the scan
// and of the buffer. Ctrl-Z bytes stand inside lines and at the end.
TEST_F(TextFileTest, LinesOfEveryLengthReadAsTheRulesSay) {
  const char* const kEnds[] = {"\r\n", "\r", "\n", "\r\r\n", "\n\r\n", "\n\r"};
  std::string data;
  for (int round = 0; round < 6; ++round) {
    for (int len = 0; len <= 300; len += (len < 70 || len > 250) ? 1 : 37) {
      for (int i = 0; i < len; ++i) {
        data += (i + round) % 41 == 40 ? '\x1a' : static_cast<char>('a' + (i + len + round) % 26);
      }
      data += kEnds[(len + round) % 6];
    }
  }
  for (const std::string& tail :
       {std::string(), std::string(3, '\x1a'), std::string("\x1a") + std::string(200, 'z')}) {
    const std::vector<std::string> expected = LinesOf(data + tail);
    for (uint32_t bufSize : {0u, 63u, 64u, 65u, 66u, 127u, 257u, 4099u}) {
      SCOPED_TRACE("buffer " + std::to_string(bufSize) + ", tail of " +
                   std::to_string(tail.size()));
      host.files["LOG"].data = data + tail;
      BindName(f, Str("LOG"));
      if (bufSize != 0) SetBufferSize(f, bufSize);
      OpenRead(f);
      std::vector<std::string> lines;
      while (!TextEof(f)) {
        CountedString line;
        ASSERT_EQ(ReadLine(f, line), 0);
        lines.push_back(S(line));
      }
      CloseText(f);
      EXPECT_EQ(lines, expected);
    }
  }
}

TEST_F(TextFileTest, LinesOfEveryLengthAreWrittenWholeWithCrLf) {
  for (uint32_t bufSize : {0u, 2u, 63u, 64u, 65u, 66u, 257u}) {
    SCOPED_TRACE("buffer " + std::to_string(bufSize));
    OpenOut();
    if (bufSize != 0) SetBufferSize(f, bufSize);
    std::string expected;
    for (int len = 0; len <= 255; ++len) {
      std::string text;
      for (int i = 0; i < len; ++i) text += static_cast<char>('A' + (i * 7 + len) % 26);
      ASSERT_EQ(WriteLine(f, Str(text)), 0);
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
    for (uint32_t size = 1; size <= 300; size += 7) {
      std::string stretch(size - 1, static_cast<char>('a' + size % 26));
      stretch += '\n';
      // The bytes after the stretch that a block copy reads.
      const std::string source = stretch + std::string(kLineScan, '#');
      WriteSpan(f, reinterpret_cast<const unsigned char*>(source.data()), size);
      ASSERT_EQ(IoStatus, 0);
      expected += stretch;
    }
    CloseText(f);
    EXPECT_EQ(TakeIoStatus(), 0);
    EXPECT_EQ(WrittenTo("OUT"), expected);
  }
}

}  // namespace
}  // namespace kestravo
