#include "app/main_program.h"

#include "app/archive.h"
#include "app/fatal_error.h"
#include "app/log_replacement.h"
#include "app/log_sinks.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
#include "app/usage_screen.h"
#include "runtime/console.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"
#include "runtime/termination.h"

namespace kestravo {

SettingsRecord Settings;

namespace {

constexpr uint16_t kModule = 0x0001;
constexpr FaultSite kSiteBanner = Site(kModule, 0x0010);
constexpr FaultSite kSiteProgress = Site(kModule, 0x0040);
constexpr FaultSite kSiteSummary = Site(kModule, 0x0061);
constexpr FaultSite kSitePercent = Site(kModule, 0x0062);
constexpr FaultSite kSiteDryRun = Site(kModule, 0x0063);
constexpr FaultSite kSitePass = Site(0x0002, 0x0030);
constexpr FaultSite kSiteRead = Site(0x0002, 0x0010);

void Say(std::string_view text, FaultSite site) {
  WriteStr(Console, Str(text));
  IoCheck(site);
}

void EndLine(FaultSite site) {
  WriteEol(Console);
  IoCheck(site);
}

}  // namespace

void StartProgram() {
  Settings = SettingsRecord{};
  StartReplacement();
  IoStatus = 0;
  StartConsole();
  SetCleanupHook(nullptr);
  SetOutcomeHook(nullptr);
}

void ShowBanner() {
  EndLine(kSiteBanner);
  Say(kProgramTitle, kSiteBanner);
  EndLine(kSiteBanner);
  Say("Written by the KESTRAVO authors. This program is freeware.", kSiteBanner);
  EndLine(kSiteBanner);
  EndLine(kSiteBanner);
}

int32_t SavedPercent(int64_t before, int64_t after) {
  if (before == 0) return 0;
  int64_t product = LongMul(after, 100, kSitePercent);
  Real6 quotient = RealDiv(RealFromInt(product), RealFromInt(before), kSitePercent);
  return RoundReal(RealSub(Real6{100.0}, quotient, kSitePercent), kSitePercent);
}

namespace {

// The summary line in place of the progress line: `lead`, the two sizes,
// then `saved` before what was saved.
void WriteSizes(std::string_view lead, std::string_view saved, FaultSite site) {
  MoveCursor(1, CursorRow() - 1);
  ClearToEol();
  Say(lead, site);
  WriteInt(Console, SizeBefore);
  Say(" bytes - ", site);
  WriteInt(Console, SizeAfter);
  Say(" bytes. ", site);
  WriteInt(Console, SavedPercent(SizeBefore, SizeAfter));
  Say(saved, site);
  WriteInt(Console, SizeBefore - SizeAfter);
  Say(" bytes).", site);
  EndLine(site);
}

}  // namespace

void WriteSummary() { WriteSizes("Done. ", " % saved (", kSiteSummary); }

namespace {

// The pass from the log's lines into `sink`; a read that failed or a log
// that is no T-Mail log ends the program.
void RunPass(LineSink& sink) {
  Say("Minimization processing...", kSiteProgress);
  EndLine(kSiteProgress);
  const PassResult result = Minimize(LogSource, sink, RulesOf(Settings));
  if (LogSource.Failure() != 0) RuntimeFault(LogSource.Failure(), kSiteRead);
  if (result.undated) {
    // Another mailer's log, or one pasted with indentation: emptying it is
    // not what was asked for.
    FatalErrorNaming("no line dated DD/MM in T-Mail log file ", Settings.LogName.View());
  }
}

void Count(int64_t n, std::string_view what) {
  WriteInt(Console, n);
  Say(what, kSiteDryRun);
}

// What a run would do, in place of the summary of one that did it.
void WriteDryRunSummary(const CountingSink& counts) {
  WriteSizes("Dry run: ", " % would be saved (", kSiteDryRun);
  Say("Lines to drop: ", kSiteDryRun);
  Count(counts.droppedLines[static_cast<int>(DropReason::kDate)], " by date, ");
  Count(counts.droppedLines[static_cast<int>(DropReason::kEmsi)], " of EMSI detail, ");
  Count(counts.droppedLines[static_cast<int>(DropReason::kRun)], " of Calling/Polling runs.");
  EndLine(kSiteDryRun);
  Say("Nothing was changed.", kSiteDryRun);
  EndLine(kSiteDryRun);
}

[[noreturn]] void DryRun() {
  OpenLogToLook();
  CountingSink counts;
  RunPass(counts);
  CloseLogLooked();
  SizeAfter = counts.keptBytes;
  WriteDryRunSummary(counts);
  Terminate(0);
}

}  // namespace

void RunProgram() {
  AnswerHelpOrVersion();
  // Whether the run is to be quiet is known only once the settings are
  // read: the banner waits for them, and a refusal among them shows it.
  HoldConsole();
  ShowBanner();
  ReadSettings();
  if (Settings.Quiet && !Settings.DryRun) {
    QuietConsole();
  } else {
    ReleaseConsole();
  }
  if (Settings.DryRun) DryRun();
  OpenLogs();
  NewLogSink sink(OutLog, ArchiveSink(), kSitePass);
  RunPass(sink);
  CloseLogs();
  WriteSummary();
  Terminate(0);
}

}  // namespace kestravo
