#include "runtime/command_tail.h"

#include <cstring>
#include <string_view>

namespace kestravo {

namespace {

// The parser's quote pairs, in the order in which it tries them.
constexpr char kOpen[] = {'\'', '"', '['};
constexpr char kClose[] = {'\'', '"', ']'};

bool Separates(char c) { return static_cast<unsigned char>(c) <= 32; }

// The pair the parser picks for a parameter: the first whose opening
// character occurs anywhere in it; -1 for none.
int PairOf(std::string_view piece) {
  for (int k = 0; k < 3; ++k) {
    if (piece.find(kOpen[k]) != std::string_view::npos) return k;
  }
  return -1;
}

bool IsSwitch(std::string_view arg) { return !arg.empty() && (arg[0] == '-' || arg[0] == '/'); }

bool IsHostPath(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '/' && arg.find('/', 1) != std::string_view::npos;
}

bool NeedsWrapping(std::string_view arg) {
  if (arg.empty() || IsHostPath(arg)) return true;
  for (char c : arg) {
    if (Separates(c)) return true;
  }
  int pair = PairOf(arg);
  if (pair < 0) return false;
  if (!IsSwitch(arg)) return true;
  return arg.back() != kClose[pair];
}

struct Wrapping {
  char open = 0, close = 0;
};

// Picks the two bytes that go around `arg`. The parser strips the first and
// the last byte of a quoted item, whatever they are, so only two bytes may
// be added, and the run they make has to close exactly at the argument's
// end:
//  - The parser takes the pair from the first parameter alone (the opening
//    byte plus the argument up to its first separator), by pair order, so
//    an apostrophe there forces pair 1 whatever the opening byte is.
//  - Only the last byte of a parameter closes a run, and the text is taken
//    back from the tail up to the first closing byte after that first
//    parameter: the first parameter must not end in the closing byte, and
//    the rest of the argument must not hold it at all.
//  - The first parameter is searched for in the whole tail, so it must not
//    occur in the arguments before it.
// A single-parameter argument closes its own run whatever it holds. Returns
// false when no choice meets all three conditions.
bool ChooseWrapping(std::string_view arg, std::string_view before, Wrapping* out) {
  size_t firstSeparator = 0;
  while (firstSeparator < arg.size() && !Separates(arg[firstSeparator])) ++firstSeparator;
  if (firstSeparator == arg.size()) {
    *out = Wrapping{'\'', '\''};
    return true;
  }
  const std::string_view head = arg.substr(0, firstSeparator);
  const std::string_view rest = arg.substr(firstSeparator);
  char firstPiece[kMaxStr + 1];
  if (head.size() + 1 > sizeof firstPiece) return false;
  std::memcpy(firstPiece + 1, head.data(), head.size());
  const std::string_view piece(firstPiece, head.size() + 1);
  for (char open : kOpen) {
    firstPiece[0] = open;
    const char close = kClose[PairOf(piece)];
    if (piece.back() == close) continue;
    if (rest.find(close) != std::string_view::npos) continue;
    if (before.find(piece) != std::string_view::npos) continue;
    *out = Wrapping{open, close};
    return true;
  }
  return false;
}

}  // namespace

BuiltTail BuildCommandTail(int argc, const char* const* argv) {
  BuiltTail built;
  CountedString& tail = built.tail;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    Wrapping wrap;
    const bool wrapped = NeedsWrapping(arg);
    if (wrapped && !ChooseWrapping(arg, tail.View(), &wrap)) {
      built.tooLong = true;
      break;
    }
    const size_t need = arg.size() + (wrapped ? 2 : 0) + (i > 1 ? 1 : 0);
    if (tail.len + need > static_cast<size_t>(kMaxStr)) {
      built.tooLong = true;
      break;
    }
    if (i > 1) tail.text[tail.len++] = ' ';
    if (wrapped) tail.text[tail.len++] = static_cast<unsigned char>(wrap.open);
    std::memcpy(tail.text + tail.len, arg.data(), arg.size());
    tail.len = static_cast<uint8_t>(tail.len + arg.size());
    if (wrapped) tail.text[tail.len++] = static_cast<unsigned char>(wrap.close);
  }
  return built;
}

}  // namespace kestravo
