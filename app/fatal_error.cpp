#include "app/fatal_error.h"

#include <cstring>

#include "app/log_replacement.h"
#include "app/settings.h"
#include "runtime/console.h"
#include "runtime/host.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

constexpr uint16_t kModule = 0x0001;
constexpr FaultSite kSiteFatalRestore = Site(kModule, 0x0023);
constexpr FaultSite kSiteFatalReport = Site(kModule, 0x0024);

void Say(const char* text) {
  WriteStr(Console, Str(text));
  IoCheck(kSiteFatalReport);
}

void EndLine() {
  WriteEol(Console);
  IoCheck(kSiteFatalReport);
}

}  // namespace

PlainWords& PlainWords::Add(std::string_view words) {
  words = words.substr(0, sizeof text_ - n_);
  if (!words.empty()) std::memcpy(text_ + n_, words.data(), words.size());
  n_ += words.size();
  return *this;
}

PlainWords& PlainWords::Quote(std::string_view name) { return Add("\"").Add(name).Add("\""); }

PlainWords SystemRefusal(std::string_view name, int status, std::string_view advice) {
  PlainWords words;
  words.Quote(name).Add(": ");
  const std::string_view said = TheHost().LastFailureText();
  if (said.empty()) {
    words.Add("error ").Add(IntToText(status).View());
  } else {
    words.Add(said);
  }
  if (!advice.empty()) words.Add("; ").Add(advice);
  return words.Add(".");
}

void FatalErrorNaming(std::string_view before, std::string_view name, std::string_view after,
                      std::string_view reason) {
  // The name may take all of a name's 255 bytes, the message more than a
  // counted string holds: it is put together at full length.
  char text[3 * kMaxStr];
  size_t n = 0;
  for (std::string_view piece :
       {before, std::string_view("\""), name, std::string_view("\""), after}) {
    piece = piece.substr(0, sizeof text - n);
    if (piece.empty()) continue;  // an empty view may hold no address at all
    std::memcpy(text + n, piece.data(), piece.size());
    n += piece.size();
  }
  FatalErrorBecause(std::string_view(text, n), reason);
}

void LogNameTooLong() {
  FatalErrorNaming("access denied to T-Mail log file ", Settings.LogParam.View());
}

void FatalError(const CountedString& message) { FatalError(message.View()); }

void FatalError(std::string_view message) { FatalErrorBecause(message, {}); }

void FatalErrorBecause(std::string_view message, std::string_view reason) {
  SetCleanupHook(nullptr);
  int status = RestoreLog();
  if (status != 0) RuntimeFault(status, kSiteFatalRestore);
  Say("Fatal error: ");
  // The message's own words are ASCII; the names in it and the reason are
  // shown as the host spells them.
  ConsoleWriteAsIs(message);
  IoCheck(kSiteFatalReport);
  WriteChar(Console, '.');
  IoCheck(kSiteFatalReport);
  EndLine();
  Say("Program terminated.");
  EndLine();
  if (!reason.empty()) {
    ConsoleWriteAsIs(reason);
    IoCheck(kSiteFatalReport);
    EndLine();
  }
  Terminate(1);
}

}  // namespace kestravo
