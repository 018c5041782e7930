// Properties of the parser over random command lines: random raw tails, and
// random argument vectors turned into tails the way the host does it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cmdline/cmd_line.h"
#include "runtime/command_tail.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

std::string S(const CountedString& s) { return std::string(s.View()); }

// An independent model of parameters and items, on std::string.
struct Model {
  std::vector<std::string> params;
  int items = 0;
  int positional = 0;

  // Cuts the tail into parameters first, then joins them into items by quoted runs. The tail /T:'a
  // b' c gives the parameters /T:'a, b' and c, but two items, of which only c is positional.
  explicit Model(const std::string& tail) {
    std::string cur;
    for (unsigned char c : tail) {
      // c is unsigned, so bytes from 128 up stay part of a parameter instead of turning negative
      // and passing for blanks.
      if (c <= 32) {
        if (!cur.empty()) params.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(c);
      }
    }
    if (!cur.empty()) params.push_back(cur);
    size_t i = 0;
    while (i < params.size()) {
      ++items;
      if (params[i][0] != '-' && params[i][0] != '/') ++positional;
      char close = 0;
      // The order of these tests picks the kind, not which quote stands first, and the quote may
      // stand anywhere: a"b' closes on the single quote.
      if (params[i].find('\'') != std::string::npos)
        close = '\'';
      else if (params[i].find('"') != std::string::npos)
        close = '"';
      else if (params[i].find('[') != std::string::npos)
        close = ']';
      if (close == 0) {
        ++i;
        continue;
      }
      while (i < params.size() && params[i].back() != close) ++i;
      // Steps over the parameter that closes the run, which may be the opening one, as in 'a'.
      // After a run that is never closed, i is size + 1, which also ends the outer loop.
      ++i;
    }
  }
};

// Bytes that matter to the parser, often; any byte now and then.
unsigned char RandomByte(std::mt19937& rng) {
  static const std::string kInteresting = " \t\x01'\"[]-/?hH:ab";
  std::uniform_int_distribution<int> pick(0, 9);
  // Eight draws in ten come from the string above, so quotes and blanks meet often enough to build
  // runs.
  if (pick(rng) < 8) {
    std::uniform_int_distribution<size_t> k(0, kInteresting.size() - 1);
    return static_cast<unsigned char>(kInteresting[k(rng)]);
  }
  std::uniform_int_distribution<int> any(0, 255);
  return static_cast<unsigned char>(any(rng));
}

bool InTail(const std::string& tail, const CountedString& s) {
  return s.len == 0 || tail.find(S(s)) != std::string::npos;
}

TEST(CmdLineProperty, RandomTailsKeepItemsConsistentAndAnswersInsideTheTail) {
  MemoryHost host;
  host.Install();
  // A fixed seed replays the same tails on each run with the same library, so the round number in
  // a trace is enough to find a failure again.
  std::mt19937 rng(20240229);
  std::uniform_int_distribution<int> length(0, 255);
  for (int round = 0; round < 600; ++round) {
    std::string tail;
    const int n = round < 20 ? 255 : length(rng);  // some full tails for sure
    for (int i = 0; i < n; ++i) tail += static_cast<char>(RandomByte(rng));
    host.tail = tail;
    SCOPED_TRACE("round " + std::to_string(round));
    const Model model(tail);
    CmdLine cmd;

    const uint8_t items = cmd.ItemCount();
    const uint8_t positional = cmd.PositionalCount();
    EXPECT_EQ(items, model.items);
    EXPECT_EQ(positional, model.positional);

    // The same counts from a walk by NextItem, which must end just past
    // the last parameter.
    uint8_t walkedItems = 0, walkedPositional = 0;
    // Parameters count from 1. At least one blank separates two of them, so 255 bytes hold at most
    // 128 and i cannot overflow here.
    uint8_t i = 1;
    while (i <= model.params.size()) {
      ++walkedItems;
      const CountedString p = cmd.ParamText(i);
      const char first = model.params[i - 1][0];
      if (first != '-' && first != '/') ++walkedPositional;
      EXPECT_TRUE(InTail(tail, p));
      const uint8_t before = i;
      cmd.NextItem(i);
      // ASSERT rather than EXPECT: a step that did not advance would keep this loop running
      // forever.
      ASSERT_GT(i, before);
    }
    EXPECT_EQ(i, model.params.size() + 1);
    EXPECT_EQ(walkedItems, items);
    EXPECT_EQ(walkedPositional, positional);

    // Covers 0 and positional + 1, which must both answer empty. An index between them may be
    // empty too, when its run is never closed, so its length is not checked.
    for (int k = 0; k <= positional + 1; ++k) {
      const CountedString p = cmd.Positional(static_cast<uint8_t>(k));
      if (k == 0 || k > positional) {
        EXPECT_EQ(p.len, 0);
      }
      EXPECT_TRUE(InTail(tail, p));
    }
    for (const char* name : {"", "a", "h", "?", "a:", "ab:"}) {
      cmd.ResumeNext();
      EXPECT_TRUE(InTail(tail, cmd.SwitchStr(Str(name))));
      cmd.SwitchInt(Str(name));
      cmd.SwitchReal(Str(name));
      EXPECT_LE(cmd.FindSwitch(Str(name), 0, false), model.params.size());
    }
    cmd.HelpRequested();
    EXPECT_EQ(S(cmd.CommandTail()), tail);
    for (const std::string& p : model.params) {
      const std::string prefix = p.substr(0, 2);
      // p itself has the prefix, so this search ends at p or at an earlier parameter that shares
      // it, which is the one FindParam must name.
      size_t first = 0;
      while (model.params[first].compare(0, prefix.size(), prefix) != 0) ++first;
      EXPECT_EQ(cmd.FindParam(Str(prefix)), first + 1);
      const CountedString t = cmd.TailBetween(Str(p), Str("]"));
      if (!StrEqual(t, Str(p))) {
        EXPECT_TRUE(InTail(tail, t));
      }
    }
  }
}

TEST(CmdLineProperty, SysopCommandLinesComeBackAsTyped) {
  MemoryHost host;
  host.Install();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    int saveDays;
  };
  // An argument with a blank is quoted on its way into the tail, so "-SaveDays: 7" begins with a
  // quote there: it is positional, and the lookup of SaveDays: gives 0.
  const Case cases[] = {
      {{"-NoEMSI", "-SaveDays:14", "/home/fido/log/"}, {"/home/fido/log/"}, 14},
      {{"/SaveDays:7", "/var/spool/fido/My Logs/"}, {"/var/spool/fido/My Logs/"}, 7},
      {{"Fido's logs/t-mail.log", "-SaveDays:3"}, {"Fido's logs/t-mail.log"}, 3},
      {{"old[1].log", "say \"hi\""}, {"old[1].log", "say \"hi\""}, 0},
      {{"-SaveDays: 7"}, {"-SaveDays: 7"}, 0},
      {{"h"}, {"h"}, 0},
  };
  for (const Case& c : cases) {
    // The first entry stands for the program's name and does not reach the tail.
    std::vector<const char*> argv{"kestravo"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    const BuiltTail built = BuildCommandTail(static_cast<int>(argv.size()), argv.data());
    ASSERT_FALSE(built.tooLong);
    host.tail = std::string(built.tail.View());
    SCOPED_TRACE("tail [" + host.tail + "]");
    CmdLine cmd;
    ASSERT_EQ(cmd.PositionalCount(), c.positional.size());
    for (size_t k = 0; k < c.positional.size(); ++k) {
      EXPECT_EQ(S(cmd.Positional(static_cast<uint8_t>(k + 1))), c.positional[k]);
    }
    EXPECT_EQ(cmd.SwitchInt(Str("SaveDays:")), c.saveDays);
    EXPECT_EQ(cmd.HelpRequested(), c.positional == std::vector<std::string>{"h"});
  }
}

// Whether an argument stays a switch on its way into the tail: it begins
// with "-" or "/", is no host path, holds no byte up to 32, and any quote
// in it closes at its own end.
bool StaysSwitch(const std::string& a) {
  if (a.empty() || (a[0] != '-' && a[0] != '/')) return false;
  // A second slash makes a path: /a/b becomes positional, /a stays a switch, and -a/b stays one
  // too because it begins with a dash.
  if (a[0] == '/' && a.find('/', 1) != std::string::npos) return false;
  for (unsigned char c : a) {
    if (c <= 32) return false;
  }
  char close = 0;
  // Same order of quote tests as in Model, so both agree on which closing byte counts.
  if (a.find('\'') != std::string::npos)
    close = '\'';
  else if (a.find('"') != std::string::npos)
    close = '"';
  else if (a.find('[') != std::string::npos)
    close = ']';
  return close == 0 || a.back() == close;
}

TEST(CmdLineProperty, ArgumentsComeBackExactlyThroughTheTail) {
  MemoryHost host;
  host.Install();
  std::mt19937 rng(866);
  std::uniform_int_distribution<int> argCount(1, 8);
  std::uniform_int_distribution<int> argLength(0, 12);
  static const std::string kBytes = "ab h?\t'\"[]-/:.\x8F";
  std::uniform_int_distribution<size_t> pick(0, kBytes.size() - 1);
  // Counts the vectors that could be carried; a builder that refused all of them would otherwise
  // pass with nothing compared.
  int faithful = 0;
  const int rounds = 3000;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> args(static_cast<size_t>(argCount(rng)));
    for (std::string& a : args) {
      const int len = argLength(rng);
      for (int i = 0; i < len; ++i) a += kBytes[pick(rng)];
    }
    std::vector<const char*> argv{"kestravo"};
    // The pointers are taken once every string has its final length, since appending could move
    // the bytes they point to.
    for (const std::string& a : args) argv.push_back(a.c_str());
    const BuiltTail built = BuildCommandTail(static_cast<int>(argv.size()), argv.data());
    if (built.tooLong) continue;  // refused, never cut: nothing to compare
    ++faithful;
    host.tail = std::string(built.tail.View());
    std::string trace = "tail [" + host.tail + "]";
    SCOPED_TRACE(trace);

    CmdLine cmd;
    EXPECT_EQ(cmd.ItemCount(), args.size());  // one item per argument
    std::vector<std::string> expected;
    for (const std::string& a : args) {
      if (!StaysSwitch(a)) expected.push_back(a);
    }
    // Stops here on a wrong count, because the positions compared below would no longer line up.
    ASSERT_EQ(cmd.PositionalCount(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(S(cmd.Positional(static_cast<uint8_t>(k + 1))), expected[k])
          << "positional " << k + 1;
    }
  }
  // The byte mix is dense in quotes and blanks, so many vectors hold an
  // argument that cannot be carried; enough of them must remain.
  EXPECT_GT(faithful, rounds / 3);
}

}  // namespace
}  // namespace kestravo
