#include "app/date_trim.h"
#include "app/fatal_error.h"
#include "app/settings.h"
#include "app/usage_screen.h"
#include "cmdline/cmd_line.h"
#include "runtime/clock.h"
#include "runtime/command_line.h"

namespace kestravo {

namespace {

const CountedString kDefaultLogName = Str("T-MAIL.LOG");

// Long options, the Linux tools' way: "--" and a whole word, exactly as
// written here. They stand beside the DOS switches, which never begin with
// "--"; any other argument that does is refused.
enum class LongOption : uint8_t { kNone, kUnknown, kHelp, kVersion };

constexpr struct {
  std::string_view word;
  LongOption option;
} kLongOptions[] = {
    {"--help", LongOption::kHelp},
    {"--version", LongOption::kVersion},
};

bool IsSwitchParam(const CountedString& param) {
  return param.len > 0 && (param.At(1) == '-' || param.At(1) == '/');
}

// The first item of the command line that starts with "--", and which long
// option it is. A quoted item counts as its text without the quotes: on
// Linux an argument holding a blank arrives quoted, and on Windows "--help"
// in quotes is still --help.
LongOption FirstLongOption(CmdLine& parser, CountedString& item) {
  const uint16_t count = ArgCount();
  uint8_t positional = 0;
  for (uint8_t i = 1; i <= count; parser.NextItem(i)) {
    item = IsSwitchParam(ArgText(i)) ? parser.ParamText(i) : parser.Positional(++positional);
    if (item.len < 2 || item.At(1) != '-' || item.At(2) != '-') continue;
    for (const auto& known : kLongOptions) {
      if (item.View() == known.word) return known.option;
    }
    return LongOption::kUnknown;
  }
  return LongOption::kNone;
}

bool HelpScreenAsked(CmdLine& parser) {
  return parser.SwitchPresent(Str("?")) || parser.SwitchPresent(Str("h"));
}

// A parameter ending in a directory separator names the directory of the
// log. "\" is the DOS form; "/" is accepted too, as a POSIX user types it.
CountedString DeriveLogName(const CountedString& param) {
  if (param.len == 0) return kDefaultLogName;
  unsigned char last = param.At(param.len);
  if (last == '\\' || last == '/') {
    if (param.len + kDefaultLogName.len > kMaxStr) LogNameTooLong();
    return StrConcat(param, kDefaultLogName);
  }
  return param;
}

}  // namespace

void ComputeCutOff(CmdLine& parser) {
  int32_t days = parser.SwitchInt(Str("SaveDays:"));
  ComputeCutOffFor(days, GetToday());
}

void AnswerHelpOrVersion() {
  // A tail that had to be cut may end in part of a word.
  if (RawTailTooLong()) return;
  CmdLine parser;
  if (!HelpScreenAsked(parser)) {
    CountedString item;
    switch (FirstLongOption(parser, item)) {
      case LongOption::kHelp: ShowHelp();
      case LongOption::kVersion: ShowVersion();
      case LongOption::kNone:
      case LongOption::kUnknown: break;
    }
  }
  parser.Done();
}

void ReadSettings() {
  CmdLine parser;
  if (parser.SwitchPresent(Str("?")) || parser.SwitchPresent(Str("h"))) ShowUsage();
  // A cut tail could lose the log name or a switch: refuse rather than guess.
  if (RawTailTooLong()) FatalError(Str("command line too long"));
  CountedString item;
  if (FirstLongOption(parser, item) == LongOption::kUnknown) {
    FatalErrorNaming("unknown option ", item.View(), " (see kestravo --help)");
  }
  Settings.NoEmsi = parser.SwitchPresent(Str("NoEMSI"));
  ComputeCutOff(parser);
  if (Settings.CutDay != 0) {
    Settings.NoMin = parser.SwitchPresent(Str("NoMin"));
    Settings.SaveFut = parser.SwitchPresent(Str("SaveFut"));
  }
  CountedString logParam;
  if (parser.PositionalCount() != 0) StrStore(parser.Positional(1), logParam, kMaxStr);
  parser.Done();
  Settings.LogParam = logParam.len != 0 ? logParam : kDefaultLogName;
  Settings.LogName = DeriveLogName(logParam);
}

}  // namespace kestravo
