// The command-line parser object.
//
// A CmdLine answers questions about the program's command line: whether a
// switch is given (written with "-" or "/", by full or abbreviated name, with
// or without case), which value follows it, and which parameters are not
// switches. It keeps no copy of the command line; every query reads the
// parameters afresh from the runtime and, where it needs the raw text, from
// the raw tail.
//
// The model all queries share: a parameter whose first byte is "-" or "/"
// is a switch parameter. A parameter in which the opening byte of a quote
// pair occurs (anywhere in it) opens a quoted run: the run reaches up to the
// first parameter, from the opening one on, whose last byte is the pair's
// closing byte, or to the last parameter. An item is a single parameter or
// a quoted run; a switch item is one whose first parameter is a switch.
//
// Every operation is virtual and the operations reach each other only
// through virtual calls, so a derived type that overrides one of them (say
// NameMatches or QuoteKind) changes every query built on it.
//
// Life: the constructor puts the fields at their defaults; Done ends the
// object's life. Any operation called after Done (Done itself included) is
// run-time error 210, as is one called on an object whose life link has been
// broken (its memory overwritten, or its bytes copied to another address):
// the operation does nothing and gives an empty answer, and the object keeps
// where the first such call was (FaultAt) for its user to report. A copy
// made by the copy constructor or by assignment is alive exactly when its
// source is.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/fault_site.h"
#include "runtime/numbers.h"

namespace kestravo {

class CmdLine {
 public:
  CmdLine();
  CmdLine(const CmdLine& other);
  CmdLine& operator=(const CmdLine& other);

  // true: names compare exactly as written; false: both sides upper-cased.
  bool CaseFlag;
  // true: the next integer, real or string lookup starts at its kind's
  // resume position; that lookup clears it.
  bool ResumeFlag;
  // true: a switch may carry more bytes after the name.
  bool AbbrevFlag;
  // Where a resumed integer, real or string lookup starts.
  uint8_t IntResumeAt;
  uint8_t RealResumeAt;
  uint8_t StrResumeAt;

  virtual void Done();
  virtual ~CmdLine();

  // Where the first operation called on the object when it was not alive
  // was, to be reported as run-time error 210; 0 while there was none.
  FaultSite FaultAt() const;

  // Presence and values of switches.
  virtual bool SwitchPresent(CountedString Name);
  virtual int32_t SwitchInt(CountedString Name);
  virtual Real6 SwitchReal(CountedString Name);
  virtual CountedString SwitchStr(CountedString Name);
  // Parameter N, a quoted run joined from the raw tail with its quotes.
  virtual CountedString ParamText(uint8_t N);
  // The raw tail from the first StartText through the first StopText after it.
  virtual CountedString TailBetween(CountedString StartText, CountedString StopText);
  // Positional item N (1-based) with its quotes removed.
  virtual CountedString Positional(uint8_t N);
  virtual uint8_t PositionalCount();
  virtual uint8_t ItemCount();
  // The first parameter that begins with Text, compared exactly; 0 if none.
  virtual uint8_t FindParam(CountedString Text);
  virtual CountedString CommandTail();
  // "?" or "h" as a switch, or a positional h.
  virtual bool HelpRequested();
  // Makes the next value lookup continue after its kind's previous hit.
  virtual void ResumeNext();
  virtual void SetCaseSensitive(bool Value);
  virtual bool CaseSensitive();
  virtual void SetAbbreviations(bool Value);
  virtual bool Abbreviations();
  // Whether the whole switch parameter Param (prefix included) carries Name.
  virtual bool NameMatches(CountedString Param, CountedString Name);
  // The parameter index carrying switch Name, 0 if none. Kind: 0 presence
  // test, 1 integer, 2 real, 3 string; a value kind stores where its next
  // resumed lookup starts.
  virtual uint8_t FindSwitch(CountedString Name, uint8_t Kind, bool Resume);
  // The quote pair (1 ', 2 ", 3 [ ]) that opens in Text, by pair order; 0 if none.
  virtual uint8_t QuoteKind(CountedString Text);
  // Steps Index from the first parameter of an item to that of the next.
  virtual void NextItem(uint8_t& Index);

 private:
  uintptr_t LinkValue() const;
  // Whether the object is alive; notes the call at `spot` when it is not.
  bool ObjectCheck(uint16_t spot);

  // The life link: LinkValue() from the constructor until Done. It depends
  // on the object's address, so a copy made by moving bytes is not alive.
  uintptr_t link_;
  uint16_t fault_ = 0;
};

}  // namespace kestravo
