#include "app/date_trim.h"
#include "app/main_program.h"
#include "app/settings.h"
#include "app/usage_screen.h"
#include "cmdline/cmd_line.h"
#include "runtime/clock.h"
#include "runtime/command_line.h"

namespace kestravo {

namespace {

const CountedString kDefaultLogName = Str("T-MAIL.LOG");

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

void ReadSettings() {
  CmdLine parser;
  if (parser.SwitchPresent(Str("?"))) {
    ShowUsage();
  } else if (parser.SwitchPresent(Str("h"))) {
    ShowUsage();
  }
  // A cut tail could lose the log name or a switch: refuse rather than guess.
  if (RawTailTooLong()) FatalError(Str("command line too long"));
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
