#include "app/log_sinks.h"

#include "runtime/io_status.h"

namespace kestravo {

void NewLogSink::Keep(const unsigned char* bytes, size_t size) {
  WriteSpan(out_, bytes, size);
  if (out_.status != 0) [[unlikely]] {
    Fail(out_.status, site_);  // and the file takes no more
  }
}

void NewLogSink::Drop(const unsigned char* line, uint32_t size, DropReason why) {
  if (dropped_ == nullptr) return;
  dropped_->Drop(line, size, why);
  TakeFailureOfDropped();
}

void NewLogSink::DropMore(const unsigned char* bytes, size_t size) {
  if (dropped_ == nullptr) return;
  dropped_->DropMore(bytes, size);
  TakeFailureOfDropped();
}

void NewLogSink::Stop() {
  // The new log takes no more; it is never swapped in now.
  if (out_.status == 0) out_.status = kIoInterrupted;
  if (dropped_ != nullptr) dropped_->Stop();
}

void NewLogSink::TakeFailureOfDropped() {
  const Fault& fault = dropped_->Failure();
  if (fault.status != 0) [[unlikely]] {
    Fail(fault.status, fault.site);
  }
}

}  // namespace kestravo
