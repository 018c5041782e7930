#include "app/minimization_pass.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/keywords.h"
#include "app/settings.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

// A log line whose message begins at column 16, as T-Mail writes it.
std::string Line(const std::string& message) { return "15/03 09:55:04 " + message; }

// The line a token of the worked examples stands for: Ci "Calling", Pi
// "Polling", R the EMSI block's opening line, S its System: line, H its
// Handshake: line, anything else an ordinary line.
std::string LineFor(const std::string& token) {
  switch (token[0]) {
    case 'C': return Line("Calling 2:5020/5" + token.substr(1));
    case 'P': return Line("Polling 2:5020/5" + token.substr(1));
    case 'R': return Line("Remote date/time is 15 Mar 11 9:55" + token.substr(1));
    case 'S': return Line("System: Moscow Station" + token.substr(1));
    case 'H': return Line("Handshake: ZedZap" + token.substr(1));
    default: return Line("Session " + token);
  }
}

std::vector<std::string> Lines(const std::string& tokens) {
  std::vector<std::string> lines;
  std::istringstream in(tokens);
  for (std::string t; in >> t;) lines.push_back(LineFor(t));
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

struct Flags {
  bool noEmsi, noMin;
};
constexpr Flags kAny[] = {{false, false}, {true, false}, {false, true}, {true, true}};

// What the pass put out: the new log, and every call in order with what it
// was given (a dropped line with the reason in front).
class RecordingSink final : public LineSink {
 public:
  RecordingSink() : LineSink(true) {}
  void Keep(const unsigned char* bytes, size_t size) override {
    kept.append(reinterpret_cast<const char*>(bytes), size);
    all.append(reinterpret_cast<const char*>(bytes), size);
  }
  void Drop(const unsigned char* line, uint32_t size, DropReason why) override {
    dropped.emplace_back(static_cast<int>(why),
                         std::string(reinterpret_cast<const char*>(line), size));
    all.append(reinterpret_cast<const char*>(line), size);
  }
  void DropMore(const unsigned char* bytes, size_t size) override {
    dropped.back().second.append(reinterpret_cast<const char*>(bytes), size);
    all.append(reinterpret_cast<const char*>(bytes), size);
  }

  std::string kept, all;
  std::vector<std::pair<int, std::string>> dropped;
};

// The new log alone, as a run without an archive is given it.
class KeptOnlySink final : public LineSink {
 public:
  KeptOnlySink() : LineSink(false) {}
  void Keep(const unsigned char* bytes, size_t size) override {
    kept.append(reinterpret_cast<const char*>(bytes), size);
  }
  void Drop(const unsigned char*, uint32_t, DropReason) override { ADD_FAILURE() << "dropped"; }
  void DropMore(const unsigned char*, size_t) override { ADD_FAILURE() << "dropped"; }

  std::string kept;
};

class MinimizationPassTest : public ::testing::Test {
 protected:
  // Runs the pass over `input` (the bytes of the old log), each read asking
  // for at most `readSize` bytes (0: as many as the source reads), and gives
  // what it put out. A sink that does not take the dropped lines, which the
  // pass serves by other steps, must be given the same new log.
  const RecordingSink& Run(const std::string& input, const SettingsRecord& settings,
                           uint32_t readSize = 0) {
    sink = RecordingSink{};
    result = RunInto(sink, input, settings, readSize);
    KeptOnlySink keptOnly;
    const PassResult keptOnlyResult = RunInto(keptOnly, input, settings, readSize);
    EXPECT_EQ(keptOnly.kept, sink.kept) << "without the dropped lines";
    EXPECT_EQ(keptOnlyResult.undated, result.undated);
    return sink;
  }

  PassResult RunInto(LineSink& out, const std::string& input, const SettingsRecord& settings,
                     uint32_t readSize) {
    host.files.clear();
    host.Install();
    host.files["IN"].data = input;
    FileHandle h = kNoHandle;
    EXPECT_EQ(host.Open("IN", OpenMode::kRead, &h), 0);
    source.Start(h, input.size());
    if (readSize != 0) source.LimitReads(readSize);
    const PassResult passResult = Minimize(source, out, RulesOf(settings));
    EXPECT_EQ(source.Failure(), 0);
    EXPECT_EQ(host.Close(h), 0);
    return passResult;
  }

  std::string Pass(const std::string& input, Flags flags, uint32_t readSize = 0) {
    SettingsRecord settings;
    settings.NoEmsi = flags.noEmsi;
    settings.NoMin = flags.noMin;
    return Run(input, settings, readSize).kept;
  }

  MemoryHost host;
  LineSource source;
  RecordingSink sink;
  PassResult result;
};

TEST_F(MinimizationPassTest, WorkedExamples) {
  constexpr Flags kCutBoth{false, false};  // NoMin false, NoEmsi false
  constexpr Flags kCutEmsi{true, false};   // NoEmsi true, NoMin false
  constexpr Flags kNoMin{false, true};
  constexpr Flags kNoMinNoEmsi{true, true};
  struct Case {
    const char* input;
    std::vector<Flags> settings;
    const char* output;
  } cases[] = {
      {"", {std::begin(kAny), std::end(kAny)}, ""},
      {"A", {std::begin(kAny), std::end(kAny)}, "A"},
      {"A B", {std::begin(kAny), std::end(kAny)}, "A B"},
      {"A B D", {std::begin(kAny), std::end(kAny)}, "A B D"},
      {"C1 C2 C3", {kCutBoth, kCutEmsi}, "C1 C3"},
      {"A C1 C2 B", {kCutBoth, kCutEmsi}, "A C1 C2 B"},
      {"A C1 C2 C3 C4 C5 B", {kCutBoth, kCutEmsi}, "A C1 C5 B"},
      {"A C1 C2 C3 C4 C5 B", {kNoMin, kNoMinNoEmsi}, "A C1 C2 C3 C4 C5 B"},
      {"A P1 P2 P3 P4 B", {kNoMin, kNoMinNoEmsi, kCutBoth}, "A P1 P4 B"},
      {"A C1 P1 C2 C3 B", {kCutBoth, kCutEmsi}, "A C1 P1 C2 C3 B"},
      {"A R D E S F H B G I", {kCutEmsi}, "A S B G I"},
      {"A R D E S F H B G I", {kCutBoth, kNoMin, kNoMinNoEmsi}, "A R D E S F H B G I"},
      {"A C1 R D S H C2 C3 B", {kCutEmsi}, "A C1 S C3 B"},
  };
  for (const Case& c : cases) {
    for (const Flags& flags : c.settings) {
      SCOPED_TRACE(std::string(c.input) + (flags.noEmsi ? " NoEmsi" : "") +
                   (flags.noMin ? " NoMin" : ""));
      EXPECT_EQ(Pass(Joined(Lines(c.input)), flags), Joined(Lines(c.output)));
    }
  }
}

TEST_F(MinimizationPassTest, EdgesOfTheInput) {
  constexpr Flags kCutEmsi{true, false};
  const std::string calling17 = "15/03 09:55:04  Calling 2:5020/52";  // column 17
  const std::string pollingInside = Line("Outgoing Polling 2:5020/52");
  const std::string emsiLater = Line("Calling Remote date/time is");
  struct Case {
    const char* what;
    std::vector<std::string> input;
    std::vector<std::string> output;
  } cases[] = {
      {"keyword at column 17 is no run",
       {LineFor("A"), calling17, calling17, calling17, calling17, LineFor("B"), LineFor("D")},
       {LineFor("A"), calling17, calling17, calling17, calling17, LineFor("B"), LineFor("D")}},
      {"three last lines with Polling elsewhere: the middle one goes",
       {LineFor("A"), pollingInside, pollingInside, pollingInside, LineFor("B"),
        pollingInside + "1", pollingInside + "2", pollingInside + "3"},
       {LineFor("A"), pollingInside, pollingInside, pollingInside, LineFor("B"),
        pollingInside + "1", pollingInside + "3"}},
      {"the same three lines of a three-line log are kept",
       {pollingInside, pollingInside, pollingInside},
       {pollingInside, pollingInside, pollingInside}},
      {"two EMSI blocks back to back: the second stays whole",
       Lines("A R1 D S1 H1 R2 E S2 H2 B F G"), Lines("A S1 R2 E S2 H2 B F G")},
      {"block whose Handshake: is the last line", Lines("A B R D S H"), Lines("A B S")},
      {"block ending one line before the end", Lines("A B R D S H E"), Lines("A B S E")},
      {"block ending two lines before the end", Lines("A B R D S H E F"), Lines("A B S E F")},
      {"opening line is the next-to-last line", Lines("A B D R E"), Lines("A B D R E")},
      {"opening line is the last line", Lines("A B D E R"), Lines("A B D E R")},
      {"block on the first line is copied whole", Lines("R D S H A B"), Lines("R D S H A B")},
      {"block's keyword found only at column 16",
       {LineFor("A"), LineFor("B"), LineFor("R"), emsiLater, Line("x System: y"), LineFor("S"),
        LineFor("H"), LineFor("E")},
       {LineFor("A"), LineFor("B"), LineFor("S"), LineFor("E")}},
      {"a 300-character line is kept whole",
       {LineFor("A"), std::string(300, 'z'), LineFor("B")},
       {LineFor("A"), std::string(300, 'z'), LineFor("B")}},
      {"empty lines are lines and never join a run",
       {LineFor("A"), "", LineFor("C1"), LineFor("C2"), LineFor("C3"), "", LineFor("C4"),
        LineFor("C5"), ""},
       {LineFor("A"), "", LineFor("C1"), LineFor("C3"), "", LineFor("C4"), LineFor("C5"), ""}},
      {"one empty line", {""}, {""}},
      {"Calling also further left is no run's middle",
       {LineFor("A"), LineFor("C1"), "15/03 Calling  Calling 2:5020/52", LineFor("C2"),
        LineFor("B")},
       {LineFor("A"), LineFor("C1"), "15/03 Calling  Calling 2:5020/52", LineFor("C2"),
        LineFor("B")}},
      {"a C further left does not stop a run",
       {LineFor("A"), LineFor("C1"), "C5/03 09:55:04 Calling 2:5020/52", LineFor("C2"),
        LineFor("B")},
       {LineFor("A"), LineFor("C1"), LineFor("C2"), LineFor("B")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Pass(Joined(c.input), kCutEmsi), Joined(c.output));
  }
}

// Ordinary lines between an opening line and its Handshake: line, so many
// that the Handshake: line lies `distance` lines after the opening line.
std::string BlockOfLength(int distance) {
  std::string tokens = "A B R";
  for (int i = 0; i < distance - 2; ++i) tokens += " D" + std::to_string(i);
  return tokens + " S H E";
}

TEST_F(MinimizationPassTest, OnlyBlocksThatCloseInTimeAreCut) {
  constexpr Flags kCutEmsi{true, false};
  struct Case {
    const char* what;
    std::string input;
    std::string output;  // "=": the input unchanged
  } cases[] = {
      {"closed", "A B R D S F H E", "A B S E"},
      {"Handshake: before System: is dropped too", "A B R H1 S H2 E", "A B S E"},
      {"input ends after the System: line", "A B R D S", "="},
      {"input ends between System: and Handshake:", "A B R D S E F", "="},
      {"input ends before the System: line", "A B R D E", "="},
      {"no System: line", "A B R D H E F G", "="},
      {"another block opens before System:", "A B R1 D R2 E S H F", "A B R1 D S F"},
      {"another block opens before Handshake:", "A B R1 S1 R2 S2 H F", "A B R1 S1 S2 F"},
      {"an unclosed opening line is an ordinary line", "A R C1 C2 C3 B", "A R C1 C3 B"},
      {"Handshake: 64 lines after the opening line", BlockOfLength(64), "A B S E"},
      {"Handshake: 65 lines after the opening line", BlockOfLength(65), "="},
      {"unclosed, then a block 64 lines long", "A B R1 D " + BlockOfLength(64).substr(4),
       "A B R1 D S E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = c.output == "=" ? c.input : c.output;
    EXPECT_EQ(Pass(Joined(Lines(c.input)), kCutEmsi), Joined(Lines(output)));
  }
}

// A log of a few thousand lines that has what the steps done on the lines
// of the read buffer must get right: every line end, lines around 64 and 255
// characters and line ends on both sides of a 64-byte boundary, Calling
// lines of up to 5000 characters in runs, Ctrl-Z in a
// line, long runs, and EMSI blocks that close within 64 lines, just beyond,
// not at all, with a Handshake: line before the System: line, with two
// System: lines, or with another block opening inside, and keywords whose
// first letter stands further left too.
std::string MixedLog(unsigned seed) {
  std::mt19937 rng(seed);
  const char* const kEnds[] = {"\r\n", "\r\n", "\r\n", "\r", "\n"};
  std::string log;
  auto add = [&](const std::string& line) { log += line + kEnds[rng() % 5]; };
  while (log.size() < 300000) {
    switch (rng() % 14) {
      case 0:
        for (unsigned i = rng() % 200; i > 0; --i) add(LineFor("C1"));
        break;
      case 1:
        for (unsigned i = rng() % 6; i > 0; --i) add(LineFor("P1"));
        break;
      case 2: {  // a block whose Handshake: comes after 60 to 66 lines
        add(LineFor("R"));
        const unsigned filler = 58 + rng() % 7;
        for (unsigned i = 0; i < filler; ++i) add(Line("Address: 2:5020/" + std::to_string(i)));
        add(LineFor("S"));
        add(LineFor("H"));
        break;
      }
      case 3:
        add(LineFor("R"));
        add(LineFor("D"));
        add(LineFor("S"));
        add(LineFor("H"));
        break;
      case 4:
        add(LineFor("R"));
        add(LineFor("S"));
        break;  // never closes
      case 5: add(Line(std::string(rng() % 260, 'x'))); break;
      case 6: add(Line("Calling \x1a 2:5020/5")); break;
      case 7: add(""); break;
      case 8:  // the first System: line stays
        for (const char* token : {"R", "H1", "S1", "S2", "H2"}) add(LineFor(token));
        break;
      case 10:  // keywords at column 16 whose first letter stands further left too
        add(LineFor("P1"));
        add("Polling x 09:55Polling 2:5020/51");  // not the leftmost occurrence
        add(LineFor("P1"));
        add(LineFor("P1"));
        add("P5/03 09:55:04 Polling 2:5020/51");  // the leftmost one
        add(LineFor("P1"));
        break;
      case 11:  // the same inside a block
        add(LineFor("R"));
        add(LineFor("D"));
        add("System: x 09:55System: not this one");
        add(LineFor("S"));
        add(LineFor("H"));
        break;
      case 9:
        add(LineFor("R1"));
        add(LineFor("D"));
        add(LineFor("R2"));
        add(LineFor("S"));
        add(LineFor("H"));
        break;
      case 12: add(LineFor("C1") + std::string(rng() % 5000, 'x')); break;
      default: add(LineFor("A")); break;
    }
  }
  return log;
}

TEST_F(MinimizationPassTest, ReadSizesChangeNothing) {
  // A read of a byte at a time moves the look-ahead on every line; the
  // largest ones hold many blocks at once.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const std::string log = MixedLog(seed);
    for (const Flags& flags : kAny) {
      const std::string whole = Pass(log, flags);
      for (uint32_t readSize : {1u, 7u, 300u, 4096u, 65536u}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", reads of " + std::to_string(readSize) +
                     (flags.noEmsi ? ", NoEmsi" : "") + (flags.noMin ? ", NoMin" : ""));
        EXPECT_EQ(Pass(log, flags, readSize), whole);
      }
    }
  }
}

TEST_F(MinimizationPassTest, EveryLineIsKeptOrDroppedInTheOrderOfTheLog) {
  // What was kept and what was dropped, in the order the sink was given
  // them, is the old log byte for byte, long lines and all; a dropped line
  // is one a rule names.
  SettingsRecord settings;
  settings.NoEmsi = true;
  std::string log;
  for (unsigned seed = 1; seed <= 2; ++seed) log += MixedLog(seed);
  for (uint32_t readSize : {0u, 13u}) {
    const RecordingSink& out = Run(log, settings, readSize);
    EXPECT_EQ(out.all, log);
    int reasons[kDropReasons] = {};
    for (const auto& [why, line] : out.dropped) ++reasons[why];
    EXPECT_GT(reasons[static_cast<int>(DropReason::kEmsi)], 0);
    EXPECT_GT(reasons[static_cast<int>(DropReason::kRun)], 0);
    EXPECT_EQ(reasons[static_cast<int>(DropReason::kDate)], 0);
  }
}

TEST_F(MinimizationPassTest, LinesKeepTheirOwnLineEnds) {
  struct Case {
    const char* what;
    std::string input, output;
  } cases[] = {
      {"LF", "A\nB\n", "A\nB\n"},
      {"CR", "A\rB\r", "A\rB\r"},
      {"mixed", "A\r\nB\nD\rE\r\n", "A\r\nB\nD\rE\r\n"},
      {"last line without one", "A\r\nB", "A\r\nB"},
      {"the end mark is no line", "A\r\nB\r\n\x1a\x1a", "A\r\nB\r\n"},
      {"nor at the end of a line", "A\nB\x1a", "A\nB"},
      {"Ctrl-Z inside a line is text",
       "A\x1a\x1a"
       "B\n",
       "A\x1a\x1a"
       "B\n"},
      {"a long line keeps its line end", std::string(300, 'z') + "\n" + "B\r",
       std::string(300, 'z') + "\n" + "B\r"},
      {"and a long last line its end mark away",
       "A\n" + std::string(250, 'z') + std::string(70000, '\x1a'), "A\n" + std::string(250, 'z')},
      {"Ctrl-Z in a long line that goes on",
       "A\n" + std::string(250, 'z') + std::string(70000, '\x1a') + "B",
       "A\n" + std::string(250, 'z') + std::string(70000, '\x1a') + "B"},
      {"a long last line's own text, then its end mark",
       "A\n" + std::string(300, 'z') + std::string(70000, '\x1a'), "A\n" + std::string(300, 'z')},
  };
  for (const Case& c : cases) {
    for (uint32_t readSize : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(readSize));
      EXPECT_EQ(Pass(c.input, {false, false}, readSize), c.output);
    }
  }
}

// The rules read a line's first 255 characters; what they keep or drop goes
// out whole, with its line end, whatever its length.
TEST_F(MinimizationPassTest, LongLinesAreKeptAndDroppedWhole) {
  const std::string x256 = Line("Address: 2:5020/5@fidonet ") + std::string(256, 'x');
  const std::string x4096 = Line("Calling 2:5020/52 ") + std::string(4096, 'x');
  const std::string x100k = Line("Session ") + std::string(100000, 'x');
  // "Polling" beyond its 255th character: not a line of a run at the end.
  const std::string lateKeyword = Line("Session " + std::string(260, 'x') + " Polling");
  struct Case {
    const char* what;
    std::vector<std::string> input, kept, dropped;
  } cases[] = {
      {"an inner line of a run",
       {LineFor("C1"), x4096, LineFor("C2")},
       {LineFor("C1"), LineFor("C2")},
       {x4096}},
      {"long lines of a run, all but the outer two dropped",
       {x4096, x4096 + "1", x4096 + "2", x4096 + "3"},
       {x4096, x4096 + "3"},
       {x4096 + "1", x4096 + "2"}},
      {"EMSI detail",
       {LineFor("A"), LineFor("R"), x256, x100k, LineFor("S"), LineFor("H"), x100k},
       {LineFor("A"), LineFor("S"), x100k},
       {LineFor("R"), x256, x100k, LineFor("H")}},
      {"kept between runs",
       {LineFor("C1"), x100k, LineFor("C2"), x256},
       {LineFor("C1"), x100k, LineFor("C2"), x256},
       {}},
      {"a keyword after the 255th character",
       {LineFor("P1"), lateKeyword, LineFor("P2")},
       {LineFor("P1"), lateKeyword, LineFor("P2")},
       {}},
  };
  SettingsRecord settings;
  settings.NoEmsi = true;
  for (const Case& c : cases) {
    for (uint32_t readSize : {0u, 1u, 300u}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(readSize));
      const RecordingSink& out = Run(Joined(c.input), settings, readSize);
      EXPECT_TRUE(out.kept == Joined(c.kept)) << "the new log differs";
      std::vector<std::string> dropped;
      for (const auto& [why, line] : out.dropped) dropped.push_back(line);
      EXPECT_EQ(dropped.size(), c.dropped.size());
      for (size_t k = 0; k < dropped.size() && k < c.dropped.size(); ++k) {
        EXPECT_TRUE(dropped[k] == c.dropped[k] + "\r\n") << "dropped line " << k << " differs";
      }
    }
  }
}

TEST_F(MinimizationPassTest, KeywordMustBeLeftmostAtColumn16) {
  struct Case {
    std::string line;
    Keyword keyword;
  } cases[] = {
      {Line("Calling"), Keyword::kCalling},
      {Line("Calling 2:5020/52 Calling"), Keyword::kCalling},
      {"15/03 Calling  Calling 2:5020/52", Keyword::kNone},  // leftmost occurrence is earlier
      {"C5/03 09:55:04 Calling 2:5020/52", Keyword::kCalling},
      {"15/03 09:55:04  Calling", Keyword::kNone},
      {Line("Callin"), Keyword::kNone},
      {Line("calling"), Keyword::kNone},
      {"Calling", Keyword::kNone},
      {"", Keyword::kNone},
      {Line("Remote date/time is"), Keyword::kRemoteDate},
      {Line("Remote date/time i"), Keyword::kNone},
      {Line("System:"), Keyword::kSystem},
      {Line("Handshake: x"), Keyword::kHandshake},
      {Line("Polling"), Keyword::kPolling},
  };
  for (const Case& c : cases) {
    std::string padded = c.line + std::string(64, 'g');  // what follows is read, not counted
    EXPECT_EQ(KeywordOf(reinterpret_cast<const unsigned char*>(padded.data()),
                        static_cast<uint32_t>(c.line.size())),
              c.keyword)
        << c.line;
  }
}

TEST_F(MinimizationPassTest, AFailedReadEndsTheLinesAndIsTold) {
  host.files.clear();
  host.Install();
  host.files["IN"].data = Joined(Lines("A B C1 C2 C3 D"));
  FileHandle h = kNoHandle;
  ASSERT_EQ(host.Open("IN", OpenMode::kRead, &h), 0);
  ASSERT_EQ(host.Close(h), 0);
  source.Start(h, 1000);  // a handle that is no longer open
  Minimize(source, sink, RulesOf(SettingsRecord{}));
  EXPECT_NE(source.Failure(), 0);
  EXPECT_EQ(sink.all, "");
}

}  // namespace
}  // namespace kestravo
