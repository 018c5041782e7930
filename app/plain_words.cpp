/*
 * Puts a reason line together in a fixed buffer, piece by piece, and turns an overlong log name
 * into a fatal outcome.
 */
#include "app/plain_words.h"

#include <cstring>

#include "runtime/host.h"
#include "runtime/numbers.h"

namespace kestravo {

PlainWords& PlainWords::Add(std::string_view words) {
  // `n_` never passes the buffer's size, so the subtraction cannot wrap: with 1020 bytes held, a
  // piece of 10 is cut to 4 and later ones add nothing.
  words = words.substr(0, sizeof text_ - n_);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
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
    // For status 5 and no advice the line reads "old.gz": error 5.
    words.Add("error ").Add(IntToText(status).View());
  } else {
    words.Add(said);
  }
  if (!advice.empty()) words.Add("; ").Add(advice);
  return words.Add(".");
}

Outcome LogNameTooLong(const CountedString& logParam) {
  return Outcome::FatalNaming("access denied to T-Mail log file ", logParam.View());
}

}  // namespace kestravo
