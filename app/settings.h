// The run's settings, filled from the command line.
#pragma once

#include <cstdint>

#include "app/outcome.h"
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

// Answers --help or --version on standard output, when the first long
// option on the command line is one of them: the run is done. Goes on when
// -? or -h asks for the help screen instead.
Outcome AnswerHelpOrVersion();

// Fills `settings` from the command line. The usage screen, when it is
// asked for, is the run's work (done); a fatal error refuses a command line
// the program cannot take, among them an unknown option.
Outcome ReadSettings(SettingsRecord& settings);

}  // namespace kestravo
