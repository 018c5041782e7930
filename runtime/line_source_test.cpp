#include "runtime/line_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/memory_host.h"

namespace kestravo {
namespace {

class LineSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }

  // The contents must be in the host before the open, since a missing file cannot be opened for
  // reading. ASSERT_EQ leaves only this function, so after a failure here the caller still goes
  // on.
  void Open(const std::string& contents, uint32_t readSize, uint64_t limit = UINT64_MAX) {
    host.files["LOG"].data = contents;
    if (handle != kNoHandle) host.Close(handle);
    ASSERT_EQ(host.Open("LOG", OpenMode::kRead, &handle), 0);
    source.Start(handle, limit);
    if (readSize != 0) source.LimitReads(readSize);
  }

  // Copies the bytes, as the view At gives may not outlive the next read.
  std::string Bytes(const SourceLine& line) const {
    return std::string(reinterpret_cast<const char*>(source.At(line.at)), line.Span());
  }

  // The line with the rest of it the buffer does not show, as it is put out.
  std::string Whole(const SourceLine& line) {
    std::string bytes;
    EXPECT_TRUE(source.PutWhole(line.at, line.End(), [&](const unsigned char* p, size_t n) {
      bytes.append(reinterpret_cast<const char*>(p), n);
    }));
    return bytes;
  }

  // Every line with its line end, "|" after the text of each.
  std::string ReadAll(const std::string& contents, uint32_t readSize) {
    Open(contents, readSize);
    std::string lines;
    SourceLine line;
    while (source.Next(line)) {
      const std::string bytes = Bytes(line);
      lines += bytes.substr(0, line.len) + "|" + bytes.substr(line.len);
    }
    EXPECT_EQ(source.Failure(), 0);
    EXPECT_FALSE(source.Next(line));  // and stays at the end
    return lines;
  }

  MemoryHost host;
  FileHandle handle = kNoHandle;
  LineSource source;
};

TEST_F(LineSourceTest, LinesWithTheirOwnLineEnds) {
  const std::string z255(255, 'z');
  struct Case {
    const char* what;
    std::string contents, lines;
  } cases[] = {
      {"empty file", "", ""},
      {"every line end", "a\r\nb\rc\nd", "a|\r\nb|\rc|\nd|"},
      {"empty lines", "\r\n\n\r\r\n", "|\r\n|\n|\r|\r\n"},
      {"CR then LF is one line end", "a\r\n\nb", "a|\r\n|\nb|"},
      {"end mark after a line end", "a\r\n\x1a\x1a\x1a", "a|\r\n"},
      {"end mark after text", "a\x1a", "a|"},
      {"only the end mark", "\x1a\x1a", ""},
      {"Ctrl-Z that text follows",
       "a\x1a\x1a"
       "b\x1a\n\x1a",
       "a\x1a\x1a"
       "b\x1a|\n"},
      {"a long line keeps 255 characters and its line end", z255 + "yyy\r\nb\n",
       z255 + "|\r\nb|\n"},
      {"a long last line without a line end", z255 + std::string(70000, 'y'), z255 + "|"},
      {"a long line of Ctrl-Z bytes up to the end", "a\n" + std::string(70000, '\x1a'), "a|\n"},
      {"a long line whose Ctrl-Z bytes end it",
       "a\n" + std::string(100, 'b') + std::string(70000, '\x1a'),
       "a|\n" + std::string(100, 'b') + "|"},
      {"Ctrl-Z bytes left out, text after them",
       "a\n" + std::string(254, 'b') + std::string(70000, '\x1a') + "c\n",
       "a|\n" + std::string(254, 'b') + "\x1a|\n"},
      {"the lines after a line longer than what is held", std::string(40000, 'z') + "\r\nd\r\ne\n",
       z255 + "|\r\nd|\r\ne|\n"},
      {"a CR that ends a full buffer", std::string(98303, 'x') + "\r\nnext\r\n",
       std::string(255, 'x') + "|\r\nnext|\r\n"},
      {"Ctrl-Z bytes kept of a long last line that text ends",
       "a\n" + std::string(250, 'b') + std::string(10, '\x1a') + "c",
       "a|\n" + std::string(250, 'b') + std::string(5, '\x1a') + "|"},
  };
  for (const Case& c : cases) {
    // Reads of 1 byte part every CR LF; 64 bytes fill one word of the line-end bitmap and 65 go
    // one byte into the next. With 0, Open sets no read size.
    for (uint32_t readSize : {0u, 1u, 2u, 3u, 64u, 65u, 4096u}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(readSize));
      EXPECT_EQ(ReadAll(c.contents, readSize), c.lines);
    }
  }
}

TEST_F(LineSourceTest, HeldLinesStayWhereTheyAreAcrossReads) {
  // A reader holding the oldest of the last 70 lines it took, as the pass
  // holds its look-ahead, still finds every one of them as it was read.
  struct Holder final : ReadListener {
    void BeforeRead(LineSource& source) override {
      if (!held.empty()) source.Hold(held.size() > 70 ? held[held.size() - 70].at : held[0].at);
    }
    std::vector<SourceLine> held;
  } holder;
  std::string contents, expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = std::string(i % 257, char('a' + i % 26)) + std::to_string(i);
    contents += text + (i % 3 == 0 ? "\n" : "\r\n");
    expected += text.substr(0, 255) + (i % 3 == 0 ? "\n" : "\r\n");
  }
  // Every tenth line put out whole, with its rest, once read past.
  for (uint32_t readSize : {0u, 1u, 100u}) {
    SCOPED_TRACE(readSize);
    Open(contents, readSize);
    holder.held.clear();
    std::string again, whole;
    SourceLine line;
    auto putOut = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) {
        again += Bytes(holder.held[k]);
        if (k % 10 == 0) whole += Whole(holder.held[k]);
      }
    };
    while (source.Next(line, true, &holder)) {
      holder.held.push_back(line);
      if (holder.held.size() % 70 == 0) putOut(holder.held.size() - 70, holder.held.size());
    }
    putOut(holder.held.size() / 70 * 70, holder.held.size());
    EXPECT_EQ(again, expected);
    std::string wholeExpected;
    for (int i = 0; i < 3000; i += 10) {
      wholeExpected += std::string(i % 257, char('a' + i % 26)) + std::to_string(i) +
                       (i % 3 == 0 ? "\n" : "\r\n");
    }
    EXPECT_EQ(whole, wholeExpected);
  }
}

// What a reader puts out of each line is the line as the file has it, of
// any length, with its own line end; the end mark stays out.
TEST_F(LineSourceTest, LinesArePutOutWhole) {
  const std::string y10m(10 << 20, 'y');
  struct Case {
    const char* what;
    std::string contents, lines;  // "|" after each line put out
    std::vector<uint32_t> readSizes;
  } cases[] = {
      {"256, 4096 and 10 MB characters",
       std::string(256, 'a') + "\r\n" + std::string(4096, 'b') + "\n" + y10m + "\rc\r\n",
       std::string(256, 'a') + "\r\n|" + std::string(4096, 'b') + "\n|" + y10m + "\r|c\r\n|",
       {0u, 4096u}},
      {"long lines one after the other",
       std::string(300, 'a') + "\n" + std::string(300, 'b') + "\n" + std::string(300, 'c'),
       std::string(300, 'a') + "\n|" + std::string(300, 'b') + "\n|" + std::string(300, 'c') + "|",
       {0u, 1u, 7u, 256u}},
      {"a CR LF that a read parts after a long line",
       std::string(70000, 'x') + "\r\nd\n",
       std::string(70000, 'x') + "\r\n|d\n|",
       {0u, 1u, 65535u}},
      {"a long line's Ctrl-Z bytes, text after them",
       "a\n" + std::string(254, 'b') + std::string(70000, '\x1a') + "c\n",
       "a\n|" + std::string(254, 'b') + std::string(70000, '\x1a') + "c\n|",
       {0u, 3u}},
      {"a long last line, then the end mark",
       "a\n" + std::string(300, 'b') + std::string(70000, '\x1a'),
       "a\n|" + std::string(300, 'b') + "|",
       {0u, 1u, 100u}},
      {"a long line of Ctrl-Z that text ends, then the end mark",
       std::string(300, '\x1a') + "c" + std::string(300, '\x1a'),
       std::string(300, '\x1a') + "c|",
       {0u, 1u}},
  };
  for (const Case& c : cases) {
    for (uint32_t readSize : c.readSizes) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(readSize));
      Open(c.contents, readSize);
      std::string lines;
      SourceLine line;
      while (source.Next(line)) {
        EXPECT_LE(line.len, LineSource::kMaxLine);  // what the rules read
        lines += Whole(line) + "|";
      }
      EXPECT_EQ(source.Failure(), 0);
      EXPECT_TRUE(lines == c.lines) << "the lines differ";  // no 10 MB in the report
    }
  }
}

// A long line the limit cuts goes on after it whole, and Ctrl-Z bytes that
// looked like the end mark come back as text when the file goes on.
TEST_F(LineSourceTest, ALongLineCutByTheLimitGoesOnWhole) {
  const std::string a(300, 'a'), z(500, '\x1a');
  struct Case {
    const char* what;
    std::string contents;
    size_t limit;
    std::vector<std::string> first, then;
  } cases[] = {
      {"text", a + "bcd\r\ne\n", 302, {a + "bc"}, {"d\r\n", "e\n"}},
      {"Ctrl-Z after text", a + z + "c\n", 800, {a}, {z + "c\n"}},
      {"Ctrl-Z after a long run of them", "a" + z + z + "c\n", 1001, {"a"}, {z + z + "c\n"}},
      {"only Ctrl-Z so far", z + z + "c\n", 1000, {}, {z + z + "c\n"}},
  };
  for (const Case& c : cases) {
    for (uint32_t readSize : {0u, 1u, 9u}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(readSize));
      Open(c.contents, readSize, c.limit);
      std::vector<std::string> first, then;
      SourceLine line;
      while (source.Next(line)) first.push_back(Whole(line));
      EXPECT_EQ(source.Pending(), c.limit > 0 && c.contents[c.limit - 1] == '\x1a');
      source.Extend(UINT64_MAX);
      while (source.Next(line)) {
        const std::string shown = Bytes(line).substr(0, line.len);
        then.push_back(Whole(line));
        EXPECT_EQ(shown, then.back().substr(0, line.len)) << "what the rules read";
      }
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(then, c.then);
      EXPECT_FALSE(source.Pending());
    }
  }
}

// A file that lost the rest of a line before it was put out fails the
// reading: the line never goes out cut.
TEST_F(LineSourceTest, ARestTheFileNoLongerHasIsAFailure) {
  Open(std::string(1000, 'a') + "\nb\n", 0);
  SourceLine line;
  ASSERT_TRUE(source.Next(line));
  host.files["LOG"].data.resize(600);
  std::string out;
  EXPECT_FALSE(source.PutWhole(line.at, line.End(), [&](const unsigned char* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
  }));
  EXPECT_NE(source.Failure(), 0);
  EXPECT_FALSE(source.Next(line));
  EXPECT_LT(out.size(), 1001u);
}

TEST_F(LineSourceTest, ALimitThenWhatTheFileGainedAfterIt) {
  // Read to a limit that cuts a line, then on: the line's two parts and the
  // line end kept apart by the limit join again.
  struct Case {
    std::string contents;
    // A limit of 5 falls between bc and its CR LF, which then comes as an empty line of its own. A
    // limit of 2 in the second case ends at the CR: it counts as a line end, and the LF after it
    // as another.
    size_t limit;
    std::vector<std::string> first, then;
  } cases[] = {
      {"a\r\nbc\r\nd", 5, {"a\r\n", "bc"}, {"\r\n", "d"}},
      {"a\r\nb", 2, {"a\r"}, {"\n", "b"}},
      {"a\x1a\x1a"
       "b\n",
       2,
       {"a"},
       {"\x1a\x1a"
        "b\n"}},
      {"a\n", 2, {"a\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    Open(c.contents, 0, c.limit);
    std::vector<std::string> first, then;
    SourceLine line;
    while (source.Next(line)) first.push_back(Bytes(line));
    // In the Ctrl-Z case the byte before the limit passed for the end mark and stayed unread; now
    // that text follows, it is given as text.
    source.Extend(UINT64_MAX);
    while (source.Next(line)) then.push_back(Bytes(line));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(then, c.then);
  }
}

TEST_F(LineSourceTest, APartLineWaitsUntilItIsWholeOrAskedFor) {
  Open("a\r\nbc", 0);
  SourceLine line;
  ASSERT_TRUE(source.Next(line, false));
  EXPECT_EQ(Bytes(line), "a\r\n");
  EXPECT_FALSE(source.Next(line, false));
  EXPECT_TRUE(source.Pending());
  host.files["LOG"].data += "d\n";
  // The limit is UINT64_MAX already, so 0 adds nothing to it; the call lets the source read on
  // after it met the end.
  source.Extend(0);
  ASSERT_TRUE(source.Next(line, false));
  EXPECT_EQ(Bytes(line), "bcd\n");
  EXPECT_FALSE(source.Pending());
}

TEST_F(LineSourceTest, AFailedReadIsTold) {
  Open("a\r\nb\r\n", 0);
  // Takes the handle away under the source: the host's Read then gives kIoInvalidHandle.
  host.Close(handle);
  SourceLine line;
  EXPECT_FALSE(source.Next(line));
  EXPECT_NE(source.Failure(), 0);
  handle = kNoHandle;
}

// The bytes `data` reads as, a byte at a time: each line with its line end,
// "|" after its text; the Ctrl-Z bytes at the very end are the end mark.
std::string LinesOf(const std::string& data) {
  size_t end = data.size();
  while (end > 0 && data[end - 1] == '\x1a') --end;
  std::string lines;
  for (size_t i = 0; i < end;) {
    const size_t text = std::min(data.find_first_of("\r\n", i), end);
    size_t next = text;
    if (next < end) next += data[next] == '\r' && next + 1 < end && data[next + 1] == '\n' ? 2 : 1;
    lines += data.substr(i, text - i) + "|" + data.substr(text, next - text);
    i = next;
  }
  return lines;
}

// The pairs of line ends that read as two, and Ctrl-Z bytes wherever they
// stand, at every read size: each case as the byte-at-a-time reading has it.
TEST_F(LineSourceTest, LineEndsAndCtrlZAsReadAByteAtATime) {
  const std::string cases[] = {
      "a\n\rb",              // LF then CR: two line ends
      "a\n\r\nb",            // LF, then CR LF
      "a\r\r\nb",            // CR, then CR LF
      "a\n\nb\r\r",          // LF LF, and two CRs at the end
      "\n",                  // only a line end
      "a\r\n\r\n",           // an empty last line
      "a\x1a\r\n",           // Ctrl-Z before a line end is text
      "a\r\n\x1a\r\nb",      // a line of a Ctrl-Z between lines
      "\032abc",             // Ctrl-Z first, text after it (octal: a hex escape would take the a)
      "a\r\nb\x1a\x1a\x1a",  // the end mark after text without a line end
      "a\r" + std::string(200, '\x1a') + "\nb",  // a run longer than a read
      "a" + std::string(200, '\x1a'),            // and as the end mark
  };
  for (const std::string& c : cases) {
    for (uint32_t readSize : {0u, 1u, 2u, 3u, 5u, 64u, 129u}) {
      SCOPED_TRACE(::testing::PrintToString(c) + ", reads of " + std::to_string(readSize));
      EXPECT_EQ(ReadAll(c, readSize), LinesOf(c));
    }
  }
}

// Lines of every length up to 255 characters, with every kind of line end
// and the pairs that read as two, Ctrl-Z bytes among their characters and
// at the end, read as the pass reads them: the lines that lie whole in the
// buffer in one go, the others one by one. The line ends fall on every
// offset of a bitmap word and of a read.
TEST_F(LineSourceTest, LinesOfEveryLengthReadAsAByteAtATime) {
  const char* const kEnds[] = {"\r\n", "\r", "\n", "\r\r\n", "\n\r\n", "\n\r"};
  std::string data;
  for (int round = 0; round < 6; ++round) {
    for (int len = 0; len <= 255; len += (len < 130 || len > 250) ? 1 : 29) {
      for (int i = 0; i < len; ++i) {
        data += (i + round) % 41 == 40 ? '\x1a' : static_cast<char>('a' + (i + len + round) % 26);
      }
      data += kEnds[(len + round) % 6];
    }
  }
  for (const std::string& tail :
       {std::string(), std::string(3, '\x1a'), std::string("\x1a") + std::string(200, 'z')}) {
    const std::string expected = LinesOf(data + tail);
    for (uint32_t readSize : {0u, 63u, 64u, 65u, 127u, 257u, 4099u}) {
      SCOPED_TRACE("reads of " + std::to_string(readSize) + ", tail of " +
                   std::to_string(tail.size()));
      Open(data + tail, readSize);
      std::string lines;
      auto add = [&](const SourceLine& line) {
        const std::string bytes = Bytes(line);
        lines += bytes.substr(0, line.len) + "|" + bytes.substr(line.len);
      };
      SourceLine line;
      do {
        source.TakeBuffered([&](const SourceLine& taken, const unsigned char* text) {
          EXPECT_EQ(text, source.At(taken.at));
          add(taken);
          return true;
        });
        if (!source.Next(line)) break;
        add(line);
      } while (true);
      EXPECT_EQ(source.Failure(), 0);
      EXPECT_EQ(lines, expected);
    }
  }
}

// A mailer may go on writing after the end mark was found: the Ctrl-Z
// bytes then stand inside a line, and are text.
TEST_F(LineSourceTest, TextAfterTheEndMarkMakesTheMarkText) {
  Open("a\r\n\x1a\x1a", 3);
  SourceLine line;
  ASSERT_TRUE(source.Next(line));
  EXPECT_EQ(Bytes(line), "a\r\n");
  EXPECT_FALSE(source.Next(line));
  host.files["LOG"].data += "b\r\n";
  source.Extend(0);
  ASSERT_TRUE(source.Next(line));
  EXPECT_EQ(Bytes(line),
            "\x1a\x1a"
            "b\r\n");
  EXPECT_FALSE(source.Next(line));
}

}  // namespace
}  // namespace kestravo
