// Where the pass's lines go: the new log, or only counted for a dry run.
#pragma once

#include <cstdint>

#include "app/minimization_pass.h"
#include "runtime/fault_site.h"
#include "runtime/text_file.h"

namespace kestravo {

// The new log: kept lines are written to `out`; dropped ones go on to
// `dropped`, when there is one. A write that fails is the sink's failure at
// `site`, or where `dropped` failed; nothing more is written after it.
class NewLogSink final : public LineSink {
 public:
  NewLogSink(TextFile& out, LineSink* dropped, FaultSite site)
      : LineSink(dropped != nullptr), out_(out), dropped_(dropped), site_(site) {}
  void Keep(const unsigned char* bytes, size_t size) override;
  void Drop(const unsigned char* line, uint32_t size, DropReason why) override;
  void DropMore(const unsigned char* bytes, size_t size) override;
  void Stop() override;

 private:
  void TakeFailureOfDropped();

  TextFile& out_;
  LineSink* dropped_;
  FaultSite site_;
};

// What a run would write and leave out, counted: the rests of long lines
// by their sizes, without reading them.
class CountingSink final : public LineSink {
 public:
  CountingSink() : LineSink(true, false) {}
  void Keep(const unsigned char*, size_t size) override { keptBytes += static_cast<int64_t>(size); }
  void Drop(const unsigned char*, uint32_t, DropReason why) override {
    ++droppedLines[static_cast<int>(why)];
  }
  void DropMore(const unsigned char*, size_t) override {}

  int64_t keptBytes = 0;
  int64_t droppedLines[kDropReasons] = {};
};

}  // namespace kestravo
