// The command-line parser over arbitrary command tails: every query of the
// program and of the object's interface answers without stopping the
// program, and the counts agree with one another.

#include <cstdint>
#include <cstdio>
#include <string>

#include "cmdline/cmd_line.h"
#include "runtime/command_line.h"
#include "runtime/memory_host.h"

using namespace kestravo;

namespace {

MemoryHost g_host;

const char* const kNames[] = {
    "?", "h", "NoEMSI", "SaveDays:", "NoMin", "SaveFut", "NoMinimizating", "SaveFutureDays", ""};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "parser property broken: %s\n", what);
  __builtin_trap();
}

void Query(CmdLine& p, const CountedString& extra) {
  uint8_t items = p.ItemCount();
  uint8_t positional = p.PositionalCount();
  if (positional > items || items > ArgCount()) Broken("the counts disagree");
  // Every query rescans the tail: the first few and the one past the end
  // are enough to reach each path.
  for (int n = 0; n <= positional + 1 && n <= 6; ++n) p.Positional(static_cast<uint8_t>(n));
  p.Positional(static_cast<uint8_t>(positional + 1));
  for (int n = 0; n <= 6; ++n) p.ParamText(static_cast<uint8_t>(n));
  p.ParamText(static_cast<uint8_t>(ArgCount() + 1));
  for (const char* name : kNames) {
    CountedString s = Str(name);
    p.SwitchPresent(s);
    p.SwitchInt(s);
    p.SwitchReal(s);
    p.SwitchStr(s);
    p.FindParam(s);
  }
  p.SwitchPresent(extra);
  p.SwitchStr(extra);
  p.FindParam(extra);
  p.TailBetween(extra, Str("-"));
  p.HelpRequested();
  p.CommandTail();
  // Resumed lookups walk on through every occurrence and stop at the end.
  for (int round = 0; round <= ArgCount() + 1; ++round) {
    p.ResumeNext();
    if (p.SwitchInt(Str("SaveDays:")) == 0 && p.SwitchStr(extra).len == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t nameLen = data[0] % 16;
  if (nameLen + 1 > size) nameLen = size - 1;
  CountedString extra = Str(std::string_view(reinterpret_cast<const char*>(data + 1), nameLen));
  std::string tail(reinterpret_cast<const char*>(data + 1 + nameLen), size - 1 - nameLen);
  if (tail.size() > 255) tail.resize(255);

  g_host.tail = tail;
  g_host.Install();
  CmdLine p;
  for (int mode = 0; mode < 4; ++mode) {
    p.SetCaseSensitive(mode & 1);
    p.SetAbbreviations(mode & 2);
    Query(p, extra);
  }
  CmdLine copy(p);
  Query(copy, extra);
  copy.Done();
  p.Done();
  if (p.FaultAt() != 0 || copy.FaultAt() != 0) Broken("a query found the parser dead");
  return 0;
}
