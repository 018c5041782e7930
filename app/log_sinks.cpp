#include "app/log_sinks.h"

#include "runtime/io_status.h"

namespace kestravo {

void NewLogSink::Keep(const unsigned char* bytes, size_t size) {
  WriteSpan(out_, bytes, size);
  if (IoStatus != 0) RuntimeFault(TakeIoStatus(), site_);
}

void NewLogSink::Drop(const unsigned char* line, uint32_t size, DropReason why) {
  if (dropped_ != nullptr) dropped_->Drop(line, size, why);
}

void NewLogSink::DropMore(const unsigned char* bytes, size_t size) {
  if (dropped_ != nullptr) dropped_->DropMore(bytes, size);
}

}  // namespace kestravo
