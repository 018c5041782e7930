// How a step of the run ended. A step that cannot go on returns what
// happened instead of ending the program; the run ends in one place
// (RunProgram), which puts back what must go back, reports the outcome and
// gives its exit code to main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/counted_string.h"
#include "runtime/fault_site.h"

namespace kestravo {

class [[nodiscard]] Outcome {
 public:
  enum class Kind : uint8_t {
    kSuccess,       // go on; at the end, the run did its work
    kDone,          // the help, the version or the usage screen was the work: exit code 0
    kFatalError,    // the program refuses: "Fatal error: ...", exit code 1
    kRuntimeFault,  // "Runtime error NNN at SSSS:OOOO.", exit code NNN
    kInterrupted,   // a user break or a request to stop: exit code 255
  };

  static Outcome Success() { return Outcome(Kind::kSuccess); }
  static Outcome Done() { return Outcome(Kind::kDone); }
  // `message` as the fatal error's line says it, without its full stop;
  // `reason`, when there is one, is the line of plain words after it.
  static Outcome Fatal(std::string_view message, std::string_view reason = {});
  // A fatal error whose message is `before`, `name` in double quotes, then
  // `after`, at full length however long the name (at most 255 bytes) is.
  static Outcome FatalNaming(std::string_view before, std::string_view name,
                             std::string_view after = {}, std::string_view reason = {});
  static Outcome Fault(int number, FaultSite site);
  static Outcome Interrupted() { return Outcome(Kind::kInterrupted); }

  bool Ok() const { return kind_ == Kind::kSuccess; }
  Kind kind() const { return kind_; }
  int number() const { return number_; }
  FaultSite site() const { return site_; }
  std::string_view Message() const { return std::string_view(message_, messageLen_); }
  std::string_view Reason() const { return std::string_view(reason_, reasonLen_); }
  // 0 for success and done, 1 for a fatal error, the number of a run-time
  // error (its low byte), 255 for an interrupt.
  int ExitCode() const;

 private:
  explicit Outcome(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint16_t messageLen_ = 0, reasonLen_ = 0;
  int number_ = 0;
  FaultSite site_ = 0;
  // Only what the lengths cover is ever read: a success leaves the texts
  // unwritten.
  char message_[3 * kMaxStr];
  char reason_[1024];
};

// What the console's writes since this was last asked came to: success, an
// interrupt that cut one short, or the failure as a run-time error at
// `site`. The failure is taken: the console writes again.
Outcome ConsoleOutcome(FaultSite site);

// What a run-time error number stands for, in plain words.
const char* RuntimeErrorInWords(int number);

}  // namespace kestravo
