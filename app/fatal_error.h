// The program's own fatal errors: conditions it refuses, reported in two
// lines with exit code 1 after the log has been left as it was.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/counted_string.h"

namespace kestravo {

// Leaves the log as the replacement's state allows, reports the message
// and ends the program with exit code 1.
[[noreturn]] void FatalError(const CountedString& message);
[[noreturn]] void FatalError(std::string_view message);
// FatalError, and after its two lines one line of plain words (`reason`,
// without its line end): what the system said and, where there is
// something to do, what. The message line stays as it always reads, so
// that scripts matching it go on matching.
[[noreturn]] void FatalErrorBecause(std::string_view message, std::string_view reason);
// FatalError with `before`, then `name` in double quotes, then `after`, at
// full length however long the name (at most 255 bytes) is; `reason` as
// FatalErrorBecause takes it.
[[noreturn]] void FatalErrorNaming(std::string_view before, std::string_view name,
                                   std::string_view after = {}, std::string_view reason = {});

// A line of plain words put together without allocating: pieces added in
// turn, a name in double quotes, cut where the line is full.
class PlainWords {
 public:
  PlainWords& Add(std::string_view words);
  PlainWords& Quote(std::string_view name);
  std::string_view View() const { return std::string_view(text_, n_); }

 private:
  char text_[1024];
  size_t n_ = 0;
};

// The reason line for a file the system refused, right after the host call
// that failed with I/O result `status`: `name` in double quotes, the
// system's words (the result code where the host has none) and, when
// `advice` is not empty, what to do.
PlainWords SystemRefusal(std::string_view name, int status, std::string_view advice = {});
// The access-denied error for a log whose name, or a name formed beside
// it, would not fit in a name; it names the log as the command line gave it.
[[noreturn]] void LogNameTooLong();

}  // namespace kestravo
