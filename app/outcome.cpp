/*
 * Turns the way a run ended into one value that carries its own texts or error number, and that
 * value into a process exit code. The builders copy message and reason into fixed arrays inside
 * the object, so the views passed in need not outlive the call. A console status becomes such a
 * value too, while the wording of error numbers is looked up separately from a constant table.
 */
#include "app/outcome.h"

#include <cstring>
#include <initializer_list>

#include "runtime/console.h"
#include "runtime/io_status.h"

namespace kestravo {

namespace {

// Puts `pieces` one after the other into `to`, cut where it is full.
template <size_t N>
uint16_t Join(char (&to)[N], std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  for (std::string_view piece : pieces) {
    // The room left bounds each piece: with N = 8 and n = 5, "abcdef" gives "abc", and later
    // pieces come out empty. No terminating zero is written, so the returned length marks the end.
    piece = piece.substr(0, N - n);
    if (piece.empty()) continue;  // an empty view may hold no address at all
    std::memcpy(to + n, piece.data(), piece.size());
    n += piece.size();
  }
  return static_cast<uint16_t>(n);
}

struct ErrorWords {
  int number;
  const char* words;
};

constexpr ErrorWords kErrorWords[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "Access denied"},
    {6, "Invalid file handle"},
    {17, "Not the same device"},
    {100, "Disk read error"},
    {101, "Disk full or write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {150, "Disk is write-protected"},
    {151, "Unknown unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown media type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check error"},
    {215, "Arithmetic overflow"},
};

}  // namespace

Outcome Outcome::Fatal(std::string_view message, std::string_view reason) {
  Outcome o(Kind::kFatalError);
  o.messageLen_ = Join(o.message_, {message});
  o.reasonLen_ = Join(o.reason_, {reason});
  return o;
}

Outcome Outcome::FatalNaming(std::string_view before, std::string_view name, std::string_view after,
                             std::string_view reason) {
  Outcome o(Kind::kFatalError);
  // A name that fills the array pushes out the closing quote and `after`.
  o.messageLen_ = Join(o.message_, {before, "\"", name, "\"", after});
  o.reasonLen_ = Join(o.reason_, {reason});
  return o;
}

Outcome Outcome::Fault(int number, FaultSite site) {
  Outcome o(Kind::kRuntimeFault);
  o.number_ = number;
  o.site_ = site;
  return o;
}

int Outcome::ExitCode() const {
  switch (kind_) {
    case Kind::kSuccess:
    case Kind::kDone: return 0;
    case Kind::kFatalError: return 1;
    // Just the low eight bits count: 215 stays 215, 300 becomes 44.
    case Kind::kRuntimeFault: return number_ & 0xFF;
    case Kind::kInterrupted: return 255;
  }
  return 1;
}

Outcome ConsoleOutcome(FaultSite site) {
  const uint16_t status = TakeStatus(Console);
  if (status == 0) return Outcome::Success();
  // Tested before the general case, which would give the status's low byte as exit code instead of
  // 255.
  if (status == kIoInterrupted) return Outcome::Interrupted();
  return Outcome::Fault(status, site);
}

const char* RuntimeErrorInWords(int number) {
  for (const ErrorWords& row : kErrorWords) {
    if (row.number == number) return row.words;
  }
  // Numbers without a row, such as 216, end here, so the result is never null.
  return "Run-time error";
}

}  // namespace kestravo
