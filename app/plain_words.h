// Lines of plain words: the reason after a refusal's message, and the line
// after a run-time error that says where the log is.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/outcome.h"
#include "runtime/counted_string.h"

namespace kestravo {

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
// it, would not fit in a name; it names the log as the command line gave
// it (`logParam`).
Outcome LogNameTooLong(const CountedString& logParam);

}  // namespace kestravo
