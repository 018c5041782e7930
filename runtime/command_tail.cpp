#include "runtime/command_tail.h"

#include <cstring>

namespace kestravo {

BuiltTail BuildCommandTail(int argc, const char* const* argv) {
  BuiltTail built;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    size_t need = arg.size() + (i > 1 ? 1 : 0);
    if (built.tail.len + need > static_cast<size_t>(kMaxStr)) {
      built.tooLong = true;
      break;
    }
    if (i > 1) built.tail.text[built.tail.len++] = ' ';
    std::memcpy(built.tail.text + built.tail.len, arg.data(), arg.size());
    built.tail.len = static_cast<uint8_t>(built.tail.len + arg.size());
  }
  return built;
}

}  // namespace kestravo
