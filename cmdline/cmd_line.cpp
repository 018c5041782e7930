/*
 * Answers each query by reading the parameters afresh from the runtime, so the only memory between
 * calls is the three flags and the three resume positions. A value lookup searches with
 * FindSwitch, which walks item by item through NextItem and asks NameMatches about switch
 * parameters, then cuts the value out behind the name. Text inside quotes is split over several
 * parameters, so it is joined again from the raw tail by TailBetween. Every operation but FaultAt
 * first passes ObjectCheck, and gives an empty answer when the object is not alive.
 */
#include "cmdline/cmd_line.h"

#include "cmdline/text_case.h"
#include "runtime/command_line.h"
#include "runtime/parse_number.h"

namespace kestravo {

namespace {

constexpr uint16_t kModule = 0x0006;
// Mixed into the life link so that a zeroed or stale word does not pass.
constexpr uintptr_t kLinkSalt = static_cast<uintptr_t>(0x5A3C96E1u);

constexpr CharSet kSwitchChars = MakeCharSet("-/");

struct QuotePair {
  unsigned char Open, Close;
};
// Indexed by what QuoteKind gives. Entry 0 only fills the place of "no quote", so a kind can be
// used as an index without subtracting.
constexpr QuotePair kQuotePairs[4] = {{0, 0}, {'\'', '\''}, {'"', '"'}, {'[', ']'}};

// Spots of the ObjectCheck in each operation, so the report tells which
// operation was called on a dead object.
enum Spot : uint16_t {
  // The numbers run on from here without a gap, up to 0x0025 for kSpotNextItem, and end up in the
  // reported fault site. A new spot put in the middle would renumber all those after it.
  kSpotDone = 0x0010,
  kSpotSwitchPresent,
  kSpotSwitchInt,
  kSpotSwitchReal,
  kSpotSwitchStr,
  kSpotParamText,
  kSpotTailBetween,
  kSpotPositional,
  kSpotPositionalCount,
  kSpotItemCount,
  kSpotFindParam,
  kSpotCommandTail,
  kSpotHelpRequested,
  kSpotResumeNext,
  kSpotSetCaseSensitive,
  kSpotCaseSensitive,
  kSpotSetAbbreviations,
  kSpotAbbreviations,
  kSpotNameMatches,
  kSpotFindSwitch,
  kSpotQuoteKind,
  kSpotNextItem,
};

// Positions in a CountedString count from 1. The length is tested first, so no byte of an empty
// parameter is looked at.
bool IsSwitchParam(const CountedString& p) { return p.len > 0 && CharIn(p.At(1), kSwitchChars); }

bool EndsWith(const CountedString& p, unsigned char c) { return p.len > 0 && p.At(p.len) == c; }

CountedString ClosingText(uint8_t q) { return StrOfChar(kQuotePairs[q].Close); }

// A quoted text without its first and last byte, whatever they are.
CountedString Unquoted(const CountedString& t) {
  // Two bytes or fewer leave nothing between the first and the last.
  if (t.len < 3) return CountedString{};
  return StrCopy(t, 2, t.len - 2);
}

// What follows the prefix byte and as many further bytes as Name has.
CountedString ValueText(const CountedString& param, const CountedString& name) {
  // One byte for the prefix, and one more because positions count from 1: for "/D10" and the name
  // "D" the copy starts at 3 and gives "10".
  return StrCopy(param, name.len + 2, kMaxStr);
}

// The parameter count as a byte: a 255-byte tail holds at most 128
// parameters, so every index up to ArgCount + 1 fits.
uint8_t ParamCount() { return static_cast<uint8_t>(ArgCount()); }

}  // namespace

CmdLine::CmdLine()
    : CaseFlag(false),
      ResumeFlag(false),
      AbbrevFlag(true),
      IntResumeAt(0),
      RealResumeAt(0),
      StrResumeAt(0),
      link_(LinkValue()) {}

// The link is made anew from this object's own address, since the source's value would not pass
// here. A dead source gives link 0. A fault noted in the source is not taken over.
CmdLine::CmdLine(const CmdLine& other)
    : CaseFlag(other.CaseFlag),
      ResumeFlag(other.ResumeFlag),
      AbbrevFlag(other.AbbrevFlag),
      IntResumeAt(other.IntResumeAt),
      RealResumeAt(other.RealResumeAt),
      StrResumeAt(other.StrResumeAt),
      link_(other.link_ == other.LinkValue() ? LinkValue() : 0) {}

// Assigning from a live object brings a dead one back to life, but fault_ stays as it was, so an
// earlier misuse can still be reported.
CmdLine& CmdLine::operator=(const CmdLine& other) {
  CaseFlag = other.CaseFlag;
  ResumeFlag = other.ResumeFlag;
  AbbrevFlag = other.AbbrevFlag;
  IntResumeAt = other.IntResumeAt;
  RealResumeAt = other.RealResumeAt;
  StrResumeAt = other.StrResumeAt;
  link_ = other.link_ == other.LinkValue() ? LinkValue() : 0;
  return *this;
}

CmdLine::~CmdLine() { link_ = 0; }

uintptr_t CmdLine::LinkValue() const { return reinterpret_cast<uintptr_t>(this) ^ kLinkSalt; }

bool CmdLine::ObjectCheck(uint16_t spot) {
  if (link_ == LinkValue()) return true;
  // Only the first misuse is kept; later ones, such as a second Done, do not overwrite it.
  if (fault_ == 0) fault_ = spot;
  return false;
}

FaultSite CmdLine::FaultAt() const { return fault_ == 0 ? 0 : Site(kModule, fault_); }

void CmdLine::Done() {
  if (!ObjectCheck(kSpotDone)) return;
  link_ = 0;
}

bool CmdLine::SwitchPresent(CountedString Name) {
  if (!ObjectCheck(kSpotSwitchPresent)) return false;
  // Kind 0 touches no resume position, and ResumeFlag is left alone, so a ResumeNext made before
  // this call still holds for the next value lookup.
  return FindSwitch(Name, 0, false) != 0;
}

int32_t CmdLine::SwitchInt(CountedString Name) {
  if (!ObjectCheck(kSpotSwitchInt)) return 0;
  const uint8_t i = FindSwitch(Name, 1, ResumeFlag);
  // Cleared after a miss as well as a hit, so one ResumeNext serves one lookup.
  ResumeFlag = false;
  if (i == 0) return 0;
  const IntParse r = ParseInt(ValueText(ArgText(i), Name));
  // A value that does not parse to its end counts as 0: "7x" gives 0, not 7. The caller cannot
  // tell this from a missing switch or a written 0.
  return r.errorPos == 0 ? r.value : 0;
}

Real6 CmdLine::SwitchReal(CountedString Name) {
  if (!ObjectCheck(kSpotSwitchReal)) return Real6{};
  const uint8_t i = FindSwitch(Name, 2, ResumeFlag);
  ResumeFlag = false;
  if (i == 0) return Real6{0.0};
  const RealParse r = ParseReal(ValueText(ArgText(i), Name));
  return r.errorPos == 0 ? r.value : Real6{0.0};
}

CountedString CmdLine::SwitchStr(CountedString Name) {
  if (!ObjectCheck(kSpotSwitchStr)) return CountedString{};
  const uint8_t i = FindSwitch(Name, 3, ResumeFlag);
  ResumeFlag = false;
  if (i == 0) return CountedString{};
  const CountedString v = ValueText(ArgText(i), Name);
  const uint8_t q = QuoteKind(v);
  if (q == 0) return v;
  // For "/Title:'two words'" the parameter found ends at the blank, so v is "'two". TailBetween
  // extends it to "'two words'" and Unquoted leaves "two words".
  return Unquoted(TailBetween(v, ClosingText(q)));
}

CountedString CmdLine::ParamText(uint8_t N) {
  if (!ObjectCheck(kSpotParamText)) return CountedString{};
  const CountedString p = ArgText(N);
  const uint8_t q = QuoteKind(p);
  if (q == 0) return p;
  return TailBetween(p, ClosingText(q));
}

CountedString CmdLine::TailBetween(CountedString StartText, CountedString StopText) {
  if (!ObjectCheck(kSpotTailBetween)) return CountedString{};
  // A text that already ends with its closing byte is complete, as in "'one'"; searching on would
  // run to a quote further along the tail. An empty StopText also ends here.
  if (StartText.len >= StopText.len &&
      StrEqual(StrCopy(StartText, StartText.len - StopText.len + 1, StopText.len), StopText)) {
    return StartText;
  }
  const CountedString t = RawTail();
  const int s = StrPos(StartText, t);
  if (s == 0 || StartText.len == 0) return CountedString{};
  const CountedString r = StrCopy(t, s + StartText.len, kMaxStr);
  const int p = StrPos(StopText, r);
  if (p == 0) return CountedString{};
  // p counts within what follows StartText. In "ab [cd ef] gh" with "[cd" and "]", s is 4 and p is
  // 4, so 3 + 4 + 1 - 1 = 7 bytes are taken: "[cd ef]".
  return StrCopy(t, s, StartText.len + p + StopText.len - 1);
}

CountedString CmdLine::Positional(uint8_t N) {
  if (!ObjectCheck(kSpotPositional)) return CountedString{};
  const uint8_t count = ParamCount();
  uint8_t i = 1;
  uint8_t k = 0;
  while (i <= count) {
    const CountedString p = ArgText(i);
    if (!IsSwitchParam(p)) {
      ++k;
      // k is at least 1 here, so N = 0 matches nothing and gives the empty text.
      if (k == N) {
        const uint8_t q = QuoteKind(p);
        if (q == 0) return p;
        return Unquoted(TailBetween(p, ClosingText(q)));
      }
    }
    NextItem(i);
  }
  return CountedString{};
}

uint8_t CmdLine::PositionalCount() {
  if (!ObjectCheck(kSpotPositionalCount)) return 0;
  const uint8_t count = ParamCount();
  uint8_t positional = 0;
  for (uint8_t i = 1; i <= count; ++i) {
    CountedString p = ArgText(i);
    if (!IsSwitchParam(p)) ++positional;
    const uint8_t q = QuoteKind(p);
    if (q == 0) continue;
    // Walks the run itself instead of calling NextItem, so both must agree on where a run ends.
    // The opening parameter is tested first, and i stops at count when the run never closes.
    while (i < count && !EndsWith(p, kQuotePairs[q].Close)) {
      ++i;
      p = ArgText(i);
    }
  }
  return positional;
}

uint8_t CmdLine::ItemCount() {
  if (!ObjectCheck(kSpotItemCount)) return 0;
  const uint8_t count = ParamCount();
  uint8_t items = 0;
  uint8_t i = 1;
  while (i <= count) {
    ++items;
    NextItem(i);
  }
  return items;
}

uint8_t CmdLine::FindParam(CountedString Text) {
  if (!ObjectCheck(kSpotFindParam)) return 0;
  if (Text.len == 0) return 0;
  const uint8_t count = ParamCount();
  for (uint8_t i = 1; i <= count; ++i) {
    // Position 1 means the parameter begins with Text. The loop goes over parameters, not items,
    // so it also finds one inside a quoted run.
    if (StrPos(Text, ArgText(i)) == 1) return i;
  }
  return 0;
}

CountedString CmdLine::CommandTail() {
  if (!ObjectCheck(kSpotCommandTail)) return CountedString{};
  return RawTail();
}

bool CmdLine::HelpRequested() {
  if (!ObjectCheck(kSpotHelpRequested)) return false;
  if (SwitchPresent(Str("?")) || SwitchPresent(Str("H"))) return true;
  const uint8_t positional = PositionalCount();
  const CountedString h = Str("H");
  for (uint8_t k = 1; k <= positional; ++k) {
    CountedString p = Positional(k);
    // The positional form ignores case even when CaseFlag is set; the switch forms above follow
    // the flag.
    ChangeCase(p, true);
    if (StrEqual(p, h)) return true;
  }
  return false;
}

void CmdLine::ResumeNext() {
  if (!ObjectCheck(kSpotResumeNext)) return;
  ResumeFlag = true;
}

void CmdLine::SetCaseSensitive(bool Value) {
  if (!ObjectCheck(kSpotSetCaseSensitive)) return;
  CaseFlag = Value;
}

bool CmdLine::CaseSensitive() {
  if (!ObjectCheck(kSpotCaseSensitive)) return false;
  return CaseFlag;
}

void CmdLine::SetAbbreviations(bool Value) {
  if (!ObjectCheck(kSpotSetAbbreviations)) return;
  AbbrevFlag = Value;
}

bool CmdLine::Abbreviations() {
  if (!ObjectCheck(kSpotAbbreviations)) return false;
  return AbbrevFlag;
}

bool CmdLine::NameMatches(CountedString Param, CountedString Name) {
  if (!ObjectCheck(kSpotNameMatches)) return false;
  CountedString p = Param;
  CountedString n = Name;
  if (!CaseFlag) {
    ChangeCase(n, true);
    ChangeCase(p, true);
  }
  StrDelete(p, 1, 1);
  if (!AbbrevFlag && p.len != n.len) return false;
  // With abbreviations on, the parameter may be longer than the name but not shorter: "NOMINX"
  // carries "NOMIN", "NOMI" does not. An empty name then matches every switch parameter.
  if (p.len < n.len) return false;
  for (int i = 1; i <= n.len; ++i) {
    if (n.At(i) != p.At(i)) return false;
  }
  return true;
}

uint8_t CmdLine::FindSwitch(CountedString Name, uint8_t Kind, bool Resume) {
  if (!ObjectCheck(kSpotFindSwitch)) return 0;
  uint8_t* resumeAt = nullptr;
  switch (Kind) {
    case 1: resumeAt = &IntResumeAt; break;
    case 2: resumeAt = &RealResumeAt; break;
    case 3: resumeAt = &StrResumeAt; break;
    default: break;  // a presence test has no position: a resumed one starts at 1
  }
  uint8_t i = Resume && resumeAt != nullptr ? *resumeAt : 1;
  const uint8_t count = ParamCount();
  uint8_t found = 0;
  while (i <= count) {
    const CountedString p = ArgText(i);
    if (IsSwitchParam(p) && NameMatches(p, Name)) {
      found = i;
      break;
    }
    NextItem(i);
  }
  // A miss stores 1, so the next resumed lookup begins again at the front. A hit stores the next
  // parameter, not the next item, and does so even when this search was not a resumed one.
  if (resumeAt != nullptr) *resumeAt = static_cast<uint8_t>(found + 1);
  return found;
}

uint8_t CmdLine::QuoteKind(CountedString Text) {
  if (!ObjectCheck(kSpotQuoteKind)) return 0;
  // The table's order decides, not the place in the text: "[it's]" gives 1, because the apostrophe
  // is looked for first.
  for (uint8_t k = 1; k <= 3; ++k) {
    if (StrPos(StrOfChar(kQuotePairs[k].Open), Text) != 0) return k;
  }
  return 0;
}

void CmdLine::NextItem(uint8_t& Index) {
  if (!ObjectCheck(kSpotNextItem)) {
    ++Index;  // a loop over the items still ends
    return;
  }
  const uint8_t q = QuoteKind(ArgText(Index));
  if (q == 0) {
    // Stepping past the end stops at 255 rather than wrapping round to 0.
    if (Index < UINT8_MAX) ++Index;
    return;
  }
  const uint8_t count = ParamCount();
  bool closed;
  // The opening parameter may close its own run, so it is tested before stepping. In "a 'b c' [d]"
  // Index goes from 2 over 3 to 4; an unclosed run ends at count + 1.
  do {
    closed = EndsWith(ArgText(Index), kQuotePairs[q].Close);
    ++Index;
  } while (!closed && Index <= count);
}

}  // namespace kestravo
