#include "app/minimization_pass.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_program.h"
#include "app/settings.h"
#include "runtime/io_status.h"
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

class MinimizationPassTest : public ::testing::Test {
 protected:
  // Runs the pass over `input` (the bytes of the old log) and gives the
  // bytes of the new log.
  std::string Pass(const std::string& input, Flags flags, uint32_t bufSize = 0) {
    host.files.clear();
    host.Install();
    StartProgram();
    Settings.NoEmsi = flags.noEmsi;
    Settings.NoMin = flags.noMin;
    host.files["IN"].data = input;
    BindName(InLog, Str("IN"));
    BindName(OutLog, Str("OUT"));
    if (bufSize != 0) {
      SetBufferSize(InLog, bufSize);
      SetBufferSize(OutLog, bufSize);
    }
    OpenRead(InLog);
    OpenWrite(OutLog);
    EXPECT_EQ(TakeIoStatus(), 0);
    EXPECT_EQ(ExitCodeOf(MinimizationPass), -1) << host.standardOutput;
    CloseText(OutLog);
    CloseText(InLog);
    EXPECT_EQ(TakeIoStatus(), 0);
    EXPECT_EQ(host.files["IN"].data, input);
    return host.files["OUT"].data;
  }

  MemoryHost host;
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
      {"300-character line gives its first 255",
       {LineFor("A"), std::string(300, 'z'), LineFor("B")},
       {LineFor("A"), std::string(255, 'z'), LineFor("B")}},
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
// characters and line ends on both sides of a 64-byte boundary, Ctrl-Z in a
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
    switch (rng() % 13) {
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
      default: add(LineFor("A")); break;
    }
  }
  return log;
}

TEST_F(MinimizationPassTest, BufferSizesChangeNothing) {
  // The default buffer holds many lines, so the steps run on it in place; a
  // buffer shorter than a line leaves every step to the line-by-line way.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const std::string log = MixedLog(seed);
    for (const Flags& flags : kAny) {
      const std::string lineByLine = Pass(log, flags, 7);
      for (uint32_t bufSize : {0u, 65536u, 4096u, 1000u, 300u}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", buffer " + std::to_string(bufSize) +
                     (flags.noEmsi ? ", NoEmsi" : "") + (flags.noMin ? ", NoMin" : ""));
        EXPECT_EQ(Pass(log, flags, bufSize), lineByLine);
      }
    }
  }
}

TEST_F(MinimizationPassTest, LastLineWithoutLineEndGetsOne) {
  EXPECT_EQ(Pass(LineFor("A") + "\r\n" + LineFor("B"), {false, false}), Joined(Lines("A B")));
}

TEST_F(MinimizationPassTest, KeywordMustBeLeftmostAtColumn16) {
  struct Case {
    std::string line;
    bool matches;
  } cases[] = {
      {Line("Calling"), true},
      {Line("Calling 2:5020/52 Calling"), true},
      {"15/03 Calling  "
       "Calling 2:5020/52",
       false},  // leftmost occurrence is earlier
      {"15/03 09:55:04  Calling", false},
      {Line("Callin"), false},
      {Line("calling"), false},
      {"Calling", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeywordAt16(Str(c.line), Str("Calling")), c.matches) << c.line;
  }
}

TEST_F(MinimizationPassTest, PassOnAClosedInLogStopsBeforeWriting) {
  host.Install();
  StartProgram();
  BindName(InLog, Str("IN"));
  BindName(OutLog, Str("OUT"));
  OpenWrite(OutLog);
  EXPECT_EQ(ExitCodeOf(MinimizationPass), 104);
  EXPECT_EQ(host.standardOutput.rfind("Runtime error 104 at ", 0), 0u);
  EXPECT_EQ(host.files["OUT"].data, "");
}

}  // namespace
}  // namespace kestravo
