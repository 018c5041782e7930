// The one pass over the log: the head trimmed to the days kept, EMSI detail
// cut to its System: line, and the inner lines of Calling and Polling runs
// left out. Lines come from a line source and go to a sink, kept or dropped,
// in the order of the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/date_trim.h"
#include "runtime/fault_site.h"
#include "runtime/line_source.h"

namespace kestravo {

struct SettingsRecord;

// Why a line was left out of the new log.
enum class DropReason : uint8_t {
  kDate,  // a line of the head older than the days kept
  kEmsi,  // EMSI detail around a System: line
  kRun,   // an inner line of a run of Calling or Polling lines
};
constexpr int kDropReasons = 3;

// Where the pass puts the lines, each whole, of any length. The views end
// with the call.
class LineSink {
 public:
  // A sink that does not take the dropped lines is not given them. One that
  // does not read the rests of long lines (the part of each after the
  // line source's buffer shows) is given their sizes only, with null bytes.
  explicit LineSink(bool takesDropped, bool readsRests = true)
      : takesDropped_(takesDropped), readsRests_(readsRests) {}
  bool TakesDropped() const { return takesDropped_; }
  bool ReadsRests() const { return readsRests_; }

  // The first write the sink could not do, and where: the pass stops at
  // its next read, and the run ends with it.
  struct Fault {
    int status = 0;
    FaultSite site = 0;
  };
  const Fault& Failure() const { return fault_; }
  // The pass ends early (an interrupt, or this sink's failure): nothing
  // more needs to be written.
  virtual void Stop() {}

  // Kept lines, one after the other, each with its line end: as few calls
  // as there are stretches of the log between dropped lines and reads, and
  // parts of the rests of long lines.
  virtual void Keep(const unsigned char* bytes, size_t size) = 0;
  // One line left out, with its line end: its first `size` bytes, and the
  // parts after them of a long line, one DropMore each.
  virtual void Drop(const unsigned char* line, uint32_t size, DropReason why) = 0;
  virtual void DropMore(const unsigned char* bytes, size_t size) = 0;

 protected:
  ~LineSink() = default;
  void Fail(int status, FaultSite site) {
    if (fault_.status == 0) fault_ = Fault{status, site};
  }

 private:
  bool takesDropped_;
  bool readsRests_;
  Fault fault_;
};

// What the pass goes by.
struct Rules {
  bool trimHead = false;
  HeadRule head;
  bool cutEmsi = false;          // EMSI blocks cut to their System: line
  bool collapseCalling = false;  // and runs of Calling lines as of Polling lines
};

Rules RulesOf(const SettingsRecord& settings);

struct PassResult {
  // The head was trimmed to nothing, and not one of its lines carried a day
  // and a month: not a log as T-Mail writes it.
  bool undated = false;
};

// Runs the pass over the source's lines to the end of its data. A read that
// fails ends the lines as the end of the data would; the source tells.
PassResult Minimize(LineSource& source, LineSink& sink, const Rules& rules);

}  // namespace kestravo
