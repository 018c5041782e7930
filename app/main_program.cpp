#include "app/main_program.h"

#include <cstdio>
#include <memory>

#include "app/log_sinks.h"
#include "app/minimization_pass.h"
#include "app/usage_screen.h"
#include "runtime/console.h"
#include "runtime/host.h"
#include "runtime/interrupts.h"
#include "runtime/numbers.h"

namespace kestravo {

namespace {

constexpr uint16_t kModule = 0x0001;
constexpr FaultSite kSiteBanner = Site(kModule, 0x0010);
constexpr FaultSite kSiteFatalRestore = Site(kModule, 0x0023);
constexpr FaultSite kSiteFatalReport = Site(kModule, 0x0024);
constexpr FaultSite kSiteProgress = Site(kModule, 0x0040);
constexpr FaultSite kSiteSummary = Site(kModule, 0x0061);
constexpr FaultSite kSitePercent = Site(kModule, 0x0062);
constexpr FaultSite kSiteDryRun = Site(kModule, 0x0063);
constexpr FaultSite kSitePass = Site(0x0002, 0x0030);
constexpr FaultSite kSiteRead = Site(0x0002, 0x0010);

void Say(std::string_view text) { WriteStr(Console, Str(text)); }

// The summary line in place of the progress line: `lead`, the two sizes,
// then `saved` before what was saved.
Outcome WriteSizes(const Replacement& r, std::string_view lead, std::string_view saved,
                   FaultSite site) {
  int32_t percent = 0;
  if (Outcome o = SavedPercent(r.sizeBefore, r.sizeAfter, percent); !o.Ok()) return o;
  MoveCursor(1, CursorRow() - 1);
  ClearToEol();
  Say(lead);
  WriteInt(Console, r.sizeBefore);
  Say(" bytes - ");
  WriteInt(Console, r.sizeAfter);
  Say(" bytes. ");
  WriteInt(Console, percent);
  Say(saved);
  WriteInt(Console, r.sizeBefore - r.sizeAfter);
  Say(" bytes).");
  WriteEol(Console);
  return ConsoleOutcome(site);
}

// The pass from the log's lines into `sink`. It stops early for an
// interrupt or a write that failed; a read that failed or a log that is no
// T-Mail log ends the run too.
Outcome RunPass(const SettingsRecord& settings, Replacement& r, LineSink& sink) {
  Say("Minimization processing...");
  WriteEol(Console);
  if (Outcome o = ConsoleOutcome(kSiteProgress); !o.Ok()) return o;
  const PassResult result = Minimize(r.source, sink, RulesOf(settings));
  // An interrupt ends the run here only when it cut the pass short; one
  // that came after the pass's last read is seen where the run looks next,
  // which for a dry run is nowhere: its report is written whole.
  if (r.source.Stopped() && InterruptPending()) return Outcome::Interrupted();
  if (sink.Failure().status != 0) return Outcome::Fault(sink.Failure().status, sink.Failure().site);
  if (r.source.Failure() != 0) return Outcome::Fault(r.source.Failure(), kSiteRead);
  if (result.undated) {
    // Another mailer's log, or one pasted with indentation: emptying it is
    // not what was asked for.
    return Outcome::FatalNaming("no line dated DD/MM in T-Mail log file ", r.logName.View());
  }
  return Outcome::Success();
}

void Count(int64_t n, std::string_view what) {
  WriteInt(Console, n);
  Say(what);
}

// What a run would do, in place of the summary of one that did it.
Outcome WriteDryRunSummary(const Replacement& r, const CountingSink& counts) {
  if (Outcome o = WriteSizes(r, "Dry run: ", " % would be saved (", kSiteDryRun); !o.Ok()) {
    return o;
  }
  Say("Lines to drop: ");
  Count(counts.droppedLines[static_cast<int>(DropReason::kDate)], " by date, ");
  Count(counts.droppedLines[static_cast<int>(DropReason::kEmsi)], " of EMSI detail, ");
  Count(counts.droppedLines[static_cast<int>(DropReason::kRun)], " of Calling/Polling runs.");
  WriteEol(Console);
  Say("Nothing was changed.");
  WriteEol(Console);
  return ConsoleOutcome(kSiteDryRun);
}

Outcome DryRun(Run& run) {
  Replacement& r = run.replacement;
  if (Outcome o = OpenLogToLook(run.settings, r); !o.Ok()) return o;
  CountingSink counts;
  if (Outcome o = RunPass(run.settings, r, counts); !o.Ok()) return o;
  if (Outcome o = CloseLogLooked(r); !o.Ok()) return o;
  r.sizeAfter = counts.keptBytes;
  return WriteDryRunSummary(r, counts);
}

Outcome Replace(Run& run) {
  Replacement& r = run.replacement;
  if (Outcome o = OpenLogs(run.settings, r, run.archive); !o.Ok()) return o;
  NewLogSink sink(r.out, ArchiveSink(run.archive), kSitePass);
  if (Outcome o = RunPass(run.settings, r, sink); !o.Ok()) return o;
  if (Outcome o = CloseLogs(r, run.archive); !o.Ok()) return o;
  return WriteSummary(r);
}

Outcome Work(Run& run) {
  if (Outcome o = AnswerHelpOrVersion(); !o.Ok()) return o;
  // Whether the run is to be quiet is known only once the settings are
  // read: the banner waits for them, and a refusal among them shows it.
  HoldConsole();
  if (Outcome o = ShowBanner(); !o.Ok()) return o;
  if (Outcome o = ReadSettings(run.settings); !o.Ok()) return o;
  if (run.settings.Quiet && !run.settings.DryRun) {
    QuietConsole();
  } else {
    ReleaseConsole();
  }
  return run.settings.DryRun ? DryRun(run) : Replace(run);
}

// ---------------------------------------------------------------------------
// The run's end.

// After a run-time error report or an interrupt the console gets one line
// in plain words: what happened, then where the log is, once the run knows
// its log; before that no line is written.
void SayOutcome(const Replacement& r, const char* what) {
  if (!r.named) return;
  Say(what);
  Say(": ");
  SayWhereTheLogIs(r);
  WriteEol(Console);
  FlushConsole();
  TakeStatus(Console);  // nothing is left to report
}

// "Runtime error NNN at SSSS:OOOO." on standard output. A run-time error is
// a failure whatever its number: held text is shown first.
int ReportFault(const Replacement& r, int number, FaultSite site) {
  ReleaseConsole();
  char report[48];
  const int n = std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X.\n",
                              number & 0xFF, (site >> 16) & 0xFFFF, site & 0xFFFF);
  TheHost().StdoutWrite(report, static_cast<size_t>(n));
  SayOutcome(r, RuntimeErrorInWords(number & 0xFF));
  return number & 0xFF;
}

int ReportInterrupt(const Replacement& r) {
  if (TakeInterrupt() == InterruptKind::kUserBreak) ConsoleWriteBreakMark();
  SayOutcome(r, "Interrupted");
  EndConsole(255);
  return 255;
}

// Two lines, and a third of plain words where the outcome has a reason.
// The message's own words are ASCII; the names in it and the reason are
// shown as the host spells them.
void ReportFatal(const Outcome& o) {
  Say("Fatal error: ");
  ConsoleWriteAsIs(o.Message());
  WriteChar(Console, '.');
  WriteEol(Console);
  Say("Program terminated.");
  WriteEol(Console);
  if (!o.Reason().empty()) {
    ConsoleWriteAsIs(o.Reason());
    WriteEol(Console);
  }
}

}  // namespace

Outcome ShowBanner() {
  WriteEol(Console);
  Say(kProgramTitle);
  WriteEol(Console);
  Say("Written by the KESTRAVO authors. This program is freeware.");
  WriteEol(Console);
  WriteEol(Console);
  return ConsoleOutcome(kSiteBanner);
}

Outcome SavedPercent(int64_t before, int64_t after, int32_t& percent) {
  percent = 0;
  if (before == 0) return Outcome::Success();
  int fault = 0;
  const int64_t product = LongMul(after, 100, fault);
  const Real6 quotient = RealDiv(RealFromInt(product), RealFromInt(before), fault);
  percent = RoundReal(RealSub(Real6{100.0}, quotient, fault), fault);
  return fault == 0 ? Outcome::Success() : Outcome::Fault(fault, kSitePercent);
}

Outcome WriteSummary(const Replacement& r) {
  return WriteSizes(r, "Done. ", " % saved (", kSiteSummary);
}

int EndRun(Run& run, const Outcome& outcome) {
  Replacement& r = run.replacement;
  // The report is written whatever cut the console short.
  TakeStatus(Console);
  if (outcome.kind() == Outcome::Kind::kSuccess || outcome.kind() == Outcome::Kind::kDone) {
    EndConsole(0);
    return 0;
  }
  // What cannot be put back, or a refusal the console could not show, is
  // the outcome then.
  Outcome end = outcome;
  const int restored = RestoreLog(r, run.archive);
  if (end.kind() == Outcome::Kind::kFatalError && restored != 0) {
    end = Outcome::Fault(restored, kSiteFatalRestore);
  }
  if (end.kind() == Outcome::Kind::kFatalError) {
    ReportFatal(end);
    const Outcome said = ConsoleOutcome(kSiteFatalReport);
    if (said.Ok()) {
      EndConsole(1);
      return 1;
    }
    end = said;
  }
  // A call the interrupt cut short fails only because of it: the run ends
  // as interrupted, not with the call's failure.
  if (end.kind() == Outcome::Kind::kInterrupted || InterruptPending()) return ReportInterrupt(r);
  return ReportFault(r, end.number(), end.site());
}

int RunProgram(Run& run) {
  // An interrupt noted since the host set up its handlers counts.
  StartConsole();
  return EndRun(run, Work(run));
}

int RunProgram() {
  // Its files' buffers, some 280 KiB, go on the heap rather than take a
  // quarter of a Windows thread's 1 MiB stack. Made without zeroing them:
  // a buffer's pages are touched only once used.
  const std::unique_ptr<Run> run(new Run);
  return RunProgram(*run);
}

}  // namespace kestravo
