/*
 * Puts command tails into an in-memory host, asks the parser about them and compares the answers,
 * resume positions and fault sites. Since the parser reads the tail on every query, one object can
 * be asked about several tails in turn, but its flags and resume positions carry over between
 * them, so the order of calls matters in the resume tests. Small derived types record or replace a
 * single operation to show that the other queries reach it through virtual calls. The last tests
 * cover use after Done and the life of copies.
 */
#include "cmdline/cmd_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdline/text_case.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

// Holds the public flags and resume positions to one byte each at compile time, so widening one of
// them breaks the build.
static_assert(sizeof(CmdLine::CaseFlag) == 1 && sizeof(CmdLine::ResumeFlag) == 1 &&
              sizeof(CmdLine::AbbrevFlag) == 1 && sizeof(CmdLine::IntResumeAt) == 1 &&
              sizeof(CmdLine::RealResumeAt) == 1 && sizeof(CmdLine::StrResumeAt) == 1);

// GoogleTest builds a new fixture for each test, so every test starts with a fresh host and a
// parser at its defaults. The host is installed before the test body runs, because the queries
// read their parameters through it.
class CmdLineTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }
  void Tail(const std::string& t) { host.tail = t; }
  MemoryHost host;
  CmdLine cmd;
};

// Turns a counted string into a std::string, so that a failed comparison prints readable text.
std::string S(const CountedString& s) { return std::string(s.View()); }

TEST_F(CmdLineTest, InitSetsTheDefaultsAndTheSettersTakeEffect) {
  EXPECT_FALSE(cmd.CaseFlag);
  EXPECT_FALSE(cmd.ResumeFlag);
  EXPECT_TRUE(cmd.AbbrevFlag);
  EXPECT_EQ(cmd.IntResumeAt, 0);
  EXPECT_EQ(cmd.RealResumeAt, 0);
  EXPECT_EQ(cmd.StrResumeAt, 0);
  cmd.SetCaseSensitive(true);
  cmd.SetAbbreviations(false);
  EXPECT_TRUE(cmd.CaseSensitive());
  EXPECT_FALSE(cmd.Abbreviations());
  EXPECT_TRUE(cmd.CaseFlag);
  EXPECT_FALSE(cmd.AbbrevFlag);
  // Asking to resume only raises the flag; it is the next value lookup that uses and clears it.
  cmd.ResumeNext();
  EXPECT_TRUE(cmd.ResumeFlag);
}

TEST_F(CmdLineTest, SwitchRecognition) {
  struct Case {
    std::string tail, name;
    bool caseFlag, abbrevFlag, present;
  };
  // With abbreviations off, the lengths behind the prefix must be equal. That is why the empty
  // name finds "/" but not "/x", while with abbreviations on it finds "/x". A switch inside a
  // quoted run, as in "'a /NoMin b'", is not found, because the search steps over the whole run.
  const Case cases[] = {
      {"/NoMinimizating", "NoMin", false, true, true},
      {"-nomin", "NoMin", false, true, true},
      {"/NOMIN", "NoMin", false, true, true},
      {"/NOMINX", "NoMin", false, true, true},
      {"/NoMi", "NoMin", false, true, false},
      {"NoMin", "NoMin", false, true, false},
      {"/NoMinimizating", "NoMin", false, false, false},
      {"/nomin", "NoMin", false, false, true},
      {"/nomin", "NoMin", true, true, false},
      {"/NoMinimizating", "NoMin", true, true, true},
      {"/h", "H", false, true, true},
      {"/H", "H", false, true, true},
      {"/help", "H", false, true, true},
      {"/h", "h", true, true, true},
      {"/help", "h", true, true, true},
      {"/H", "h", true, true, false},
      {"/\xA0\xE0", "\x80\x90", false, true, true},  // Cyrillic case folding
      {"'a /NoMin b'", "NoMin", false, true, false},
      {"/Title:'two /NoMin words'", "NoMin", false, true, false},
      {"x\t/NoMin", "NoMin", false, true, true},
      {" \t \t", "NoMin", false, true, false},
      {" \t \t", "", false, true, false},
      {"/x", "", false, true, true},
      {"/x", "", false, false, false},
      {"/", "", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tail \"" + c.tail + "\" name \"" + c.name + "\"");
    Tail(c.tail);
    // A new parser for each row, so that no flag from the row before remains.
    CmdLine p;
    p.SetCaseSensitive(c.caseFlag);
    p.SetAbbreviations(c.abbrevFlag);
    EXPECT_EQ(p.SwitchPresent(Str(c.name)), c.present);
    // The presence test and a direct search of kind 0 must agree on every row.
    EXPECT_EQ(p.FindSwitch(Str(c.name), 0, false) != 0, c.present);
  }
}

TEST_F(CmdLineTest, NameMatchesIgnoresThePrefixAndLeavesItsArgumentsAlone) {
  CountedString param = Str("/nomin");
  CountedString name = Str("NoMin");
  EXPECT_TRUE(cmd.NameMatches(param, name));
  EXPECT_EQ(S(param), "/nomin");
  EXPECT_EQ(S(name), "NoMin");
  EXPECT_TRUE(cmd.NameMatches(Str("xNOMIN"), name));  // the first byte is not examined
  // An empty parameter has nothing left to compare, so it is shorter than the name and does not
  // match.
  EXPECT_FALSE(cmd.NameMatches(Str(""), name));
}

TEST_F(CmdLineTest, ResumePositionsAfterHitsAndMisses) {
  // Four parameters, with hits at 1, 3 and 4. Each hit stores its index plus one: 2, 4 and then 5.
  Tail("/n:1 x /n:3 /n:4");
  EXPECT_EQ(cmd.FindSwitch(Str("n:"), 1, false), 1);
  EXPECT_EQ(cmd.IntResumeAt, 2);
  EXPECT_EQ(cmd.FindSwitch(Str("n:"), 1, true), 3);
  EXPECT_EQ(cmd.IntResumeAt, 4);
  EXPECT_EQ(cmd.FindSwitch(Str("n:"), 1, true), 4);
  // The search starts at 5, past the last parameter, so it misses and the stored position falls
  // back to 1. The next resumed lookup therefore finds the first switch again.
  EXPECT_EQ(cmd.FindSwitch(Str("n:"), 1, true), 0);
  EXPECT_EQ(cmd.IntResumeAt, 1);
  EXPECT_EQ(cmd.FindSwitch(Str("n:"), 1, true), 1);
  // The presence test neither uses nor moves any resume position.
  EXPECT_EQ(cmd.FindSwitch(Str("n:"), 0, true), 1);
  // Still the 2 left by the integer lookup that hit parameter 1, not something the presence test
  // stored.
  EXPECT_EQ(cmd.IntResumeAt, 2);
  EXPECT_EQ(cmd.RealResumeAt, 0);
  EXPECT_EQ(cmd.StrResumeAt, 0);
  // Each kind keeps its own position.
  EXPECT_EQ(cmd.FindSwitch(Str("n:"), 3, false), 1);
  EXPECT_EQ(cmd.StrResumeAt, 2);
  EXPECT_EQ(cmd.IntResumeAt, 2);
}

TEST_F(CmdLineTest, AfterAHitThatOpensARunTheResumedLookupStartsInsideIt) {
  // The parameters are "/T:'a", "/T:b'" and "/T:c". A search that passes over the first one steps
  // from 1 to 3, but a hit at 1 stores 2, which lies inside the run, so the second parameter is
  // found too.
  Tail("/T:'a /T:b' /T:c");
  EXPECT_EQ(cmd.FindSwitch(Str("T:"), 3, false), 1);
  EXPECT_EQ(cmd.FindSwitch(Str("T:"), 3, true), 2);
  EXPECT_EQ(cmd.FindSwitch(Str("T:"), 3, true), 3);
}

// Records the parameters that the switch search examines.
class RecordingCmdLine : public CmdLine {
 public:
  // Notes the parameter and then leaves the answer to the base, so the search behaves as usual.
  // Parameters that do not begin with a switch byte never get here.
  bool NameMatches(CountedString Param, CountedString Name) override {
    seen.emplace_back(Param.View());
    return CmdLine::NameMatches(Param, Name);
  }
  std::vector<std::string> seen;
};

TEST_F(CmdLineTest, AResumedLookupOfAKindNeverLookedUpStartsAtTheProgramsPath) {
  Tail("/a /b");
  host.programPath = "/usr/local/bin/kestravo";
  RecordingCmdLine r;
  // The real kind still has position 0, and parameter 0 is the program's path. This path begins
  // with "/", so it passes for a switch parameter and its name is compared as well.
  EXPECT_EQ(r.FindSwitch(Str("zz"), 2, true), 0);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"/usr/local/bin/kestravo", "/a", "/b"}));
  EXPECT_EQ(r.RealResumeAt, 1);
  // A hit on the path itself reads as no hit, and the next lookup starts at 1.
  r.RealResumeAt = 0;
  // The path carries "usr", but its index 0 is also the answer for "none", and 0 + 1 is stored
  // just as after a miss.
  EXPECT_EQ(r.FindSwitch(Str("usr"), 2, true), 0);
  EXPECT_EQ(r.RealResumeAt, 1);
}

TEST_F(CmdLineTest, SwitchIntResumeSequence) {
  Tail("/SaveDays:10 /SaveDays:20");
  const CountedString name = Str("SaveDays:");
  // This first hit stores 2, the second one 3. The third lookup starts beyond the two parameters,
  // gives 0 and stores 1, so the fourth finds 10 again.
  EXPECT_EQ(cmd.SwitchInt(name), 10);
  cmd.ResumeNext();
  EXPECT_EQ(cmd.SwitchInt(name), 20);
  EXPECT_FALSE(cmd.ResumeFlag);
  cmd.ResumeNext();
  EXPECT_EQ(cmd.SwitchInt(name), 0);
  cmd.ResumeNext();
  EXPECT_EQ(cmd.SwitchInt(name), 10);
  // Without ResumeNext every lookup starts afresh.
  EXPECT_EQ(cmd.SwitchInt(name), 10);
}

TEST_F(CmdLineTest, SwitchValues) {
  struct Case {
    std::string tail, name;
    int32_t value;
  };
  // A "$" marks a hexadecimal number, so $1F is 16 + 15 = 31. For "/Days10" and the name "D" the
  // text left to parse is "ays10", which is no number and gives 0.
  const Case cases[] = {
      {"/savedays:7", "SaveDays:", 7},
      {"-SaveDays:$1F", "SaveDays:", 31},
      {"/SaveDays:", "SaveDays:", 0},
      {"/SaveDays:7x", "SaveDays:", 0},
      {"/SaveD:7", "SaveDays:", 0},
      {"/Days10", "D", 0},  // the value starts after as many bytes as the name has
      {"/D10", "D", 10},
      {"x", "D", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Tail(c.tail);
    EXPECT_EQ(cmd.SwitchInt(Str(c.name)), c.value);
  }
  // "1,5" does not parse and gives 0.0, but its switch was found, so the position still moves on
  // and the third lookup reaches "-2e1".
  Tail("/R:1.5 /R:1,5 /R:-2e1");
  EXPECT_EQ(cmd.SwitchReal(Str("R:")).value, 1.5);
  cmd.ResumeNext();
  EXPECT_EQ(cmd.SwitchReal(Str("R:")).value, 0.0);
  cmd.ResumeNext();
  EXPECT_EQ(cmd.SwitchReal(Str("R:")).value, -20.0);
  // The last hit was parameter 3, so 3 + 1 is stored.
  EXPECT_EQ(cmd.RealResumeAt, 4);
  EXPECT_EQ(cmd.IntResumeAt, 1);  // set by the misses above
}

TEST_F(CmdLineTest, WithoutAbbreviationsAValueSwitchHasNoValue) {
  Tail("/SaveDays:7 /Title:x");
  cmd.SetAbbreviations(false);
  // The name now has to be as long as the whole parameter without its prefix, and "SaveDays:7" is
  // one byte longer than "SaveDays:". Only the full text, value included, still matches.
  EXPECT_EQ(cmd.SwitchInt(Str("SaveDays:")), 0);
  EXPECT_EQ(cmd.SwitchStr(Str("Title:")).len, 0);
  EXPECT_TRUE(cmd.SwitchPresent(Str("SaveDays:7")));
}

TEST_F(CmdLineTest, SwitchStrWithTheThreeQuotePairs) {
  struct Case {
    std::string tail, value;
  };
  // The two blanks in "x  y" survive because the run is cut from the raw tail, not put together
  // from parameters. In "it's" the apostrophe opens a run that never closes, so the value is empty
  // instead of the bare word.
  const Case cases[] = {
      {"/Title:'two words'", "two words"},
      {"/Title:'one'", "one"},
      {"/Title:[a b]", "a b"},
      {"/Title:\"x  y\" z", "x  y"},
      {"/Title:it's", ""},
      {"/Title:it's x'", "t's x"},  // the run's first and last bytes go, whatever they are
      {"/Title:plain", "plain"},
      {"/Title:", ""},
      {"/Other:x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Tail(c.tail);
    EXPECT_EQ(S(cmd.SwitchStr(Str("Title:"))), c.value);
  }
}

TEST_F(CmdLineTest, PositionalParametersAndQuotedRuns) {
  // The runtime splits this into three parameters, "'C:\\My", "Logs\\'" and "x", of which the
  // first two form one item.
  Tail("'C:\\My Logs\\' x");
  EXPECT_EQ(cmd.PositionalCount(), 2);
  EXPECT_EQ(cmd.ItemCount(), 2);
  EXPECT_EQ(S(cmd.Positional(1)), "C:\\My Logs\\");
  EXPECT_EQ(S(cmd.Positional(2)), "x");
  EXPECT_EQ(S(cmd.Positional(0)), "");
  EXPECT_EQ(S(cmd.Positional(3)), "");
  EXPECT_EQ(S(cmd.ParamText(1)), "'C:\\My Logs\\'");
  EXPECT_EQ(S(cmd.ParamText(2)), "Logs\\'");  // parameters, not items

  Tail("/Title:'two words'");
  EXPECT_EQ(S(cmd.ParamText(1)), "/Title:'two words'");
  EXPECT_EQ(cmd.PositionalCount(), 0);

  // The "/x" stands inside the run, so it is neither counted as an item nor found as a switch.
  Tail("'ab /x cd'");
  EXPECT_EQ(cmd.ItemCount(), 1);
  EXPECT_EQ(cmd.PositionalCount(), 1);
  EXPECT_FALSE(cmd.SwitchPresent(Str("x")));

  // A quote in the middle of a parameter opens a run too. The joined text is "ab'c d'", and it
  // loses its first and last byte, not its two quotes.
  Tail("ab'c d'");
  EXPECT_EQ(S(cmd.Positional(1)), "b'c d");

  Tail("/a -b /c");
  EXPECT_EQ(cmd.PositionalCount(), 0);
  EXPECT_EQ(cmd.ItemCount(), 3);
  EXPECT_EQ(S(cmd.Positional(1)), "");

  Tail("'never closed x /y");  // the run reaches the last parameter
  EXPECT_EQ(cmd.ItemCount(), 1);
  EXPECT_EQ(cmd.PositionalCount(), 1);
  // The item is counted, but no closing quote follows in the tail, so joining it gives the empty
  // text.
  EXPECT_EQ(S(cmd.Positional(1)), "");
  EXPECT_EQ(S(cmd.ParamText(1)), "");

  // The positional items are a, [b c], "d" and e; "/s" is left out, and the two parameters of the
  // bracketed run count once.
  Tail("/s a [b c] \"d\" e");
  EXPECT_EQ(cmd.PositionalCount(), 4);
  EXPECT_EQ(S(cmd.Positional(2)), "b c");
  EXPECT_EQ(S(cmd.Positional(3)), "d");
  EXPECT_EQ(S(cmd.Positional(4)), "e");
}

TEST_F(CmdLineTest, AQuotedParameterEndingAFullTailIsReturned) {
  // 242 bytes of filler, 4 for " xx " and 9 for the quoted text make 255, the longest tail. The
  // closing quote is its very last byte, so a search that stopped one byte early would lose the
  // run.
  Tail(std::string(242, 'f') + " xx 'a b c d'");
  ASSERT_EQ(host.tail.size(), 255u);
  EXPECT_EQ(cmd.PositionalCount(), 3);
  EXPECT_EQ(S(cmd.Positional(3)), "a b c d");
  EXPECT_EQ(S(cmd.ParamText(3)), "'a b c d'");
}

TEST_F(CmdLineTest, TailBetween) {
  Tail("ab [cd ef] gh 'x");
  struct Case {
    std::string start, stop, result;
  };
  // The tail is searched as plain text, without regard to where parameters begin. For "b" and "d"
  // the start is at 2 and the stop is the fourth byte after it, so 1 + 4 + 1 - 1 = 5 bytes come
  // back. An empty stop text ends every start text, which is then returned unchanged.
  const Case cases[] = {
      {"[cd", "]", "[cd ef]"},
      {"[cd]", "]", "[cd]"},  // already ends with the stop text: returned as given
      {"whatever", "", "whatever"},
      {"zz", "]", ""},  // start text not in the tail
      {"'x", "'", ""},  // the closing quote never comes
      {"gh", "'", "gh '"},
      {"ef]", "x", "ef] gh 'x"},
      {"b", "q", ""},  // stop text not after it
      {"", "]", ""},
      {"", "", ""},
      {"b", "d", "b [cd"},  // the first occurrence counts, wherever it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " .. " + c.stop);
    EXPECT_EQ(S(cmd.TailBetween(Str(c.start), Str(c.stop))), c.result);
  }
}

TEST_F(CmdLineTest, FindParamAndCommandTail) {
  Tail(" -Save /save /Save /Savex\t");
  // The comparison is by exact case, so "/save" at 2 is passed over and "/Save" at 3 is the first
  // hit.
  EXPECT_EQ(cmd.FindParam(Str("/S")), 3);
  EXPECT_EQ(cmd.FindParam(Str("-S")), 1);
  EXPECT_EQ(cmd.FindParam(Str("save")), 0);  // must begin the parameter
  EXPECT_EQ(cmd.FindParam(Str("")), 0);
  // The blank in front and the tab at the end are kept, as the tail is handed back unsplit.
  EXPECT_EQ(S(cmd.CommandTail()), " -Save /save /Save /Savex\t");
}

TEST_F(CmdLineTest, HelpRequested) {
  struct Case {
    std::string tail;
    bool help;
  };
  // As a switch, help may be abbreviated from a longer word, so "/HELP" and "-?x" count. As a
  // positional item it must be just h once the quotes are gone, so "help" and "'a h'" do not, and
  // a bare "?" is no request either.
  const Case cases[] = {
      {"/?", true},    {"-h", true},  {"/HELP", true},  {"log h", true}, {"H", true},
      {"'h'", true},   {"[h]", true}, {"?", false},     {"help", false}, {"", false},
      {"/x y", false}, {"-?x", true}, {"'a h'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Tail(c.tail);
    EXPECT_EQ(cmd.HelpRequested(), c.help);
  }
  // With exact case "H" no longer finds /h, and /h is no positional either.
  Tail("/h");
  cmd.SetCaseSensitive(true);
  EXPECT_FALSE(cmd.HelpRequested());
}

// Knows the French help switch as well.
class FrenchCmdLine : public CmdLine {
 public:
  bool NameMatches(CountedString Param, CountedString Name) override {
    // The base is called by its qualified name, since a plain call would come back to this
    // override. When "Aide" does not match, the test for "H" still follows, so "/h" keeps working.
    if (StrEqual(Name, Str("H")) && CmdLine::NameMatches(Param, Str("Aide"))) return true;
    return CmdLine::NameMatches(Param, Name);
  }
};

// Takes no quotes at all.
class UnquotedCmdLine : public CmdLine {
 public:
  // With no quote kind, every parameter is an item of its own, and no value is joined from the
  // tail.
  uint8_t QuoteKind(CountedString) override { return 0; }
};

TEST_F(CmdLineTest, DerivedOperationsChangeEveryQueryBuiltOnThem) {
  Tail("/aide");
  FrenchCmdLine french;
  EXPECT_TRUE(french.HelpRequested());
  EXPECT_TRUE(french.SwitchPresent(Str("H")));
  EXPECT_FALSE(cmd.HelpRequested());
  Tail("/h");
  EXPECT_TRUE(french.HelpRequested());

  // Five parameters that form two runs. The base sees one switch item and one positional item;
  // without quotes there are two switches and three positional items, "b'", "'x" and "y'", and
  // "/N:7" comes into view.
  Tail("/Title:'a /N:7 b' 'x y'");
  UnquotedCmdLine unquoted;
  EXPECT_EQ(cmd.ItemCount(), 2);
  EXPECT_EQ(unquoted.ItemCount(), 5);
  EXPECT_EQ(cmd.PositionalCount(), 1);
  EXPECT_EQ(unquoted.PositionalCount(), 3);
  EXPECT_EQ(S(unquoted.Positional(1)), "b'");
  EXPECT_EQ(S(unquoted.Positional(3)), "y'");
  EXPECT_EQ(cmd.SwitchInt(Str("N:")), 0);
  EXPECT_EQ(unquoted.SwitchInt(Str("N:")), 7);
  EXPECT_EQ(S(unquoted.SwitchStr(Str("Title:"))), "'a");
  EXPECT_EQ(S(unquoted.ParamText(1)), "/Title:'a");
}

TEST_F(CmdLineTest, NextItemStepsOverRunsAndStopsPastTheEnd) {
  // The parameters are a, 'b, c', [d] and "e. The step from 2 goes over the whole run to 4, and
  // the unclosed quote at 5 ends one past the last parameter.
  Tail("a 'b c' [d] \"e");
  uint8_t i = 1;
  cmd.NextItem(i);
  EXPECT_EQ(i, 2);
  cmd.NextItem(i);
  EXPECT_EQ(i, 4);
  cmd.NextItem(i);
  EXPECT_EQ(i, 5);
  cmd.NextItem(i);
  EXPECT_EQ(i, 6);  // ArgCount + 1
  i = 255;
  cmd.NextItem(i);
  EXPECT_EQ(i, 255);  // never wraps round to the program's path
}

TEST_F(CmdLineTest, AnyUseAfterDoneIsRuntimeError210AtItsSpot) {
  Tail("/a b");
  const CountedString t = Str("a");
  uint8_t index = 1;
  // The order must be that of the Spot values in the parser, because the expected spot is counted
  // up from 0x10 along this list. An operation added there needs its entry at the same place here.
  const std::vector<std::pair<const char*, std::function<void(CmdLine&)>>> uses = {
      {"Done", [](CmdLine& c) { c.Done(); }},
      {"SwitchPresent", [&](CmdLine& c) { c.SwitchPresent(t); }},
      {"SwitchInt", [&](CmdLine& c) { c.SwitchInt(t); }},
      {"SwitchReal", [&](CmdLine& c) { c.SwitchReal(t); }},
      {"SwitchStr", [&](CmdLine& c) { c.SwitchStr(t); }},
      {"ParamText", [](CmdLine& c) { c.ParamText(1); }},
      {"TailBetween", [&](CmdLine& c) { c.TailBetween(t, t); }},
      {"Positional", [](CmdLine& c) { c.Positional(1); }},
      {"PositionalCount", [](CmdLine& c) { c.PositionalCount(); }},
      {"ItemCount", [](CmdLine& c) { c.ItemCount(); }},
      {"FindParam", [&](CmdLine& c) { c.FindParam(t); }},
      {"CommandTail", [](CmdLine& c) { c.CommandTail(); }},
      {"HelpRequested", [](CmdLine& c) { c.HelpRequested(); }},
      {"ResumeNext", [](CmdLine& c) { c.ResumeNext(); }},
      {"SetCaseSensitive", [](CmdLine& c) { c.SetCaseSensitive(true); }},
      {"CaseSensitive", [](CmdLine& c) { c.CaseSensitive(); }},
      {"SetAbbreviations", [](CmdLine& c) { c.SetAbbreviations(true); }},
      {"Abbreviations", [](CmdLine& c) { c.Abbreviations(); }},
      {"NameMatches", [&](CmdLine& c) { c.NameMatches(t, t); }},
      {"FindSwitch", [&](CmdLine& c) { c.FindSwitch(t, 1, false); }},
      {"QuoteKind", [&](CmdLine& c) { c.QuoteKind(t); }},
      {"NextItem", [&](CmdLine& c) { c.NextItem(index); }},
  };
  // Catches an entry dropped from or added to the list before the counted spots are compared.
  ASSERT_EQ(uses.size(), 22u);
  int spot = 0x10;
  for (const auto& entry : uses) {
    SCOPED_TRACE(entry.first);
    const std::function<void(CmdLine&)>& use = entry.second;
    {
      // The same call on a live object must leave no fault, which shows that the fault below comes
      // from Done and not from the arguments.
      CmdLine alive;
      use(alive);
      EXPECT_EQ(alive.FaultAt(), 0u);
    }
    CmdLine c;
    c.Done();
    // The first Done is a proper call and notes nothing; only what follows it is misuse.
    EXPECT_EQ(c.FaultAt(), 0u);
    use(c);
    // An operation built on others, such as HelpRequested, must report its own spot: it is refused
    // before it reaches any of them.
    EXPECT_EQ(c.FaultAt(), Site(0x0006, static_cast<uint16_t>(spot)));
    c.Done();  // the first misuse is the one reported
    EXPECT_EQ(c.FaultAt(), Site(0x0006, static_cast<uint16_t>(spot)));
    ++spot;
  }
}

TEST_F(CmdLineTest, CopiesKeepTheirOwnLink) {
  Tail("/a");
  CmdLine live;
  live.SetCaseSensitive(true);
  CmdLine copy(live);
  EXPECT_TRUE(copy.CaseSensitive());
  EXPECT_TRUE(copy.SwitchPresent(Str("a")));
  // Ends only the source's life. The copy's link was made from its own address and is not touched.
  live.Done();
  EXPECT_TRUE(copy.SwitchPresent(Str("a")));  // the copy lives on its own

  CmdLine ofDead(live);
  // A copy of a dead object is dead from the start, so this first query is refused and noted.
  EXPECT_EQ(ofDead.ItemCount(), 0);
  EXPECT_NE(ofDead.FaultAt(), 0u);
  ofDead = copy;
  // Assignment from a live object has made this one alive again, so the query now sees the one
  // parameter.
  EXPECT_EQ(ofDead.ItemCount(), 1);
  EXPECT_TRUE(ofDead.CaseFlag);
}

}  // namespace
}  // namespace kestravo
