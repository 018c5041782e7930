#include "app/main_program.h"

#include "app/date_trim.h"
#include "app/log_io.h"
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

void WriteSummary() {
  MoveCursor(1, CursorRow() - 1);
  ClearToEol();
  Say("Done. ", kSiteSummary);
  WriteInt(Console, SizeBefore);
  Say(" bytes - ", kSiteSummary);
  WriteInt(Console, SizeAfter);
  Say(" bytes. ", kSiteSummary);
  WriteInt(Console, SavedPercent(SizeBefore, SizeAfter));
  Say(" % saved (", kSiteSummary);
  WriteInt(Console, SizeBefore - SizeAfter);
  Say(" bytes).", kSiteSummary);
  EndLine(kSiteSummary);
}

void RunProgram() {
  AnswerHelpOrVersion();
  ShowBanner();
  ReadSettings();
  OpenLogs();
  Say("Minimization processing...", kSiteProgress);
  EndLine(kSiteProgress);
  if (Settings.CutDay != 0) TrimHead();
  MinimizationPass();
  CloseLogs();
  WriteSummary();
  Terminate(0);
}

}  // namespace kestravo
