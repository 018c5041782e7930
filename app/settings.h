// The run's settings, filled from the command line.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"

namespace kestravo {

struct SettingsRecord {
  bool NoEmsi = false;
  bool NoMin = false;
  bool SaveFut = false;
  uint16_t CutYear = 0;
  uint16_t CutMonth = 0;
  uint16_t CutDay = 0;  // 0: no date trimming
  uint16_t TodayYear = 0;
  uint16_t TodayMonth = 0;
  uint16_t TodayDay = 0;
  CountedString LogName;
  CountedString LogParam;     // the log as the command line names it, for messages
  bool DryRun = false;        // read the log and tell what a run would do; change nothing
  bool Quiet = false;         // a run that succeeds writes nothing (a dry run still reports)
  CountedString ArchiveName;  // where dropped lines are kept, gzip; empty: nowhere
};

extern SettingsRecord Settings;

// Answers --help or --version on standard output and ends the program,
// when the first long option on the command line is one of them; does
// nothing when -? or -h asks for the help screen instead.
void AnswerHelpOrVersion();

// Fills Settings from the command line; may end the program (usage screen,
// fatal error, among them an unknown long option).
void ReadSettings();

}  // namespace kestravo
