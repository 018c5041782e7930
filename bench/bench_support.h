// What the micro-benchmarks share: a synthetic T-Mail log and a host that
// discards what is written.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/memory_host.h"

namespace kestravo::bench {

// The same bytes on every run: dial-out sessions with Calling runs, polls,
// EMSI handshakes, transfers and Russian text in code page 866, CR LF line
// ends.

// At least `size` bytes of whole lines.
std::string SyntheticLog(size_t size);

// The in-memory host, except that writes only count their bytes (in
// bytesWritten): what is measured is the program's side of a write.
class SinkHost : public MemoryHost {
 public:
  int Write(FileHandle, const void*, size_t size) override {
    bytesWritten += static_cast<int64_t>(size);
    return 0;
  }
};

}  // namespace kestravo::bench
