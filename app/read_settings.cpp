#include "app/date_trim.h"
#include "app/plain_words.h"
#include "app/settings.h"
#include "app/usage_screen.h"
#include "cmdline/cmd_line.h"
#include "runtime/clock.h"
#include "runtime/command_line.h"
#include "runtime/parse_number.h"

namespace kestravo {

namespace {

const CountedString kDefaultLogName = Str("T-MAIL.LOG");

// Shortest forms, as the switches of this program have always been matched:
// any text may follow them.
const CountedString kNoEmsiSwitch = Str("NoEMSI");
const CountedString kSaveDaysSwitch = Str("SaveDays:");
const CountedString kNoMinSwitch = Str("NoMin");
const CountedString kSaveFutSwitch = Str("SaveFut");
const CountedString kDryRunSwitch = Str("Dry");
const CountedString kQuietSwitch = Str("Q");
const CountedString kArchiveSwitch = Str("Archive");
// The archive's file name follows the colon, in the same argument.
const CountedString kArchiveValueSwitch = Str("Archive:");
constexpr std::string_view kArchiveWord = "--archive";

// Long options, the Linux tools' way: "--" and a whole word, exactly as
// written here; the one that takes a value has it after "=", in the same
// argument. They stand beside the DOS switches, which never begin with
// "--"; any other argument that does is refused.
enum class LongOption : uint8_t { kNone, kUnknown, kHelp, kVersion, kDryRun, kQuiet, kArchive };

constexpr struct {
  std::string_view word;
  LongOption option;
  bool takesValue;
} kLongOptions[] = {
    {"--help", LongOption::kHelp, false},       {"--version", LongOption::kVersion, false},
    {"--dry-run", LongOption::kDryRun, false},  {"--quiet", LongOption::kQuiet, false},
    {kArchiveWord, LongOption::kArchive, true},
};

bool IsSwitchParam(const CountedString& param) {
  return param.len > 0 && (param.At(1) == '-' || param.At(1) == '/');
}

bool IsLongOption(const CountedString& text) {
  return text.len >= 2 && text.At(1) == '-' && text.At(2) == '-';
}

// Which long option `text`, an item that starts with "--", is. A word that
// takes a value is that option whatever follows its "=", nothing included:
// whether the value will do is for the caller to say.
LongOption LongOptionOf(std::string_view text) {
  for (const auto& known : kLongOptions) {
    if (text == known.word) return known.option;
    if (known.takesValue && text.size() > known.word.size() && text.starts_with(known.word) &&
        text[known.word.size()] == '=') {
      return known.option;
    }
  }
  return LongOption::kUnknown;
}

// One item of the command line. A quoted item counts as its text without
// the quotes: on Linux an argument holding a blank arrives quoted, and on
// Windows "--help" in quotes is still --help. A switch item keeps its
// quoted run as written; a run whose quote never closes has no text.
struct Item {
  bool positional = false;
  CountedString first;  // its first parameter, as written
  CountedString text;
};

// Calls visit with each item of the command line in turn, until it returns false.
template <typename Visit>
void EachItem(CmdLine& parser, Visit visit) {
  const uint16_t count = ArgCount();
  uint8_t positional = 0;
  Item item;
  for (uint8_t i = 1; i <= count && parser.FaultAt() == 0; parser.NextItem(i)) {
    item.first = ArgText(i);
    item.positional = !IsSwitchParam(item.first);
    item.text = item.positional ? parser.Positional(++positional) : parser.ParamText(i);
    if (!visit(item)) return;
  }
}

enum class ArchiveForm : uint8_t { kNone, kSwitch, kLongOption };

// The word an item is known by. A switch item goes by its first parameter,
// so that an archive whose quote never closes is refused, not passed over.
const CountedString& WordOf(const Item& item) { return item.positional ? item.text : item.first; }

// Whether the item asks for an archive, and in which form, with its file or
// without one. An argument holding a blank reaches the settings as a
// positional item, so a positional one counts too, but a switch only with
// its colon: "/archive/fido/" is a directory of logs on Linux.
ArchiveForm ArchiveFormOf(CmdLine& parser, const Item& item) {
  const CountedString& word = WordOf(item);
  if (IsLongOption(word)) {
    return LongOptionOf(word.View()) == LongOption::kArchive ? ArchiveForm::kLongOption
                                                             : ArchiveForm::kNone;
  }
  if (!IsSwitchParam(word)) return ArchiveForm::kNone;
  const bool named =
      parser.NameMatches(word, item.positional ? kArchiveValueSwitch : kArchiveSwitch);
  return named ? ArchiveForm::kSwitch : ArchiveForm::kNone;
}

// A name wholly in one of the parser's quote pairs, as cmd.exe users write
// one with a blank, loses the pair; any other quote belongs to the name.
CountedString WithoutQuotes(const CountedString& value) {
  constexpr struct { unsigned char open, close; } kPairs[] = {{'\'', '\''}, {'"', '"'}, {'[', ']'}};
  if (value.len < 2) return value;
  for (const auto& pair : kPairs) {
    if (value.At(1) == pair.open && value.At(value.len) == pair.close) {
      return StrCopy(value, 2, value.len - 2);
    }
  }
  return value;
}

// The archive's file name: the rest of the item after the colon or the
// "="; empty when it gives none. It is taken from the item's own text.
// CmdLine's SwitchStr would look the value's first word up in the whole
// tail, and find the log's directory there when it is quoted and starts
// the same ("C:\Fido Logs\" -Archive:"C:\Fido Logs\old.gz").
CountedString ArchiveNameOf(CmdLine& parser, const Item& item, ArchiveForm form) {
  const CountedString& word = WordOf(item);
  int separator = static_cast<int>(kArchiveWord.size()) + 1;  // "--archive" alone has none
  if (form == ArchiveForm::kSwitch) {
    if (!parser.NameMatches(word, kArchiveValueSwitch)) return CountedString{};
    separator = kArchiveValueSwitch.len + 1;
  }
  const CountedString value = StrCopy(item.text, separator + 1, kMaxStr);
  // A positional item is the argument as the shell passed it, or as cmd.exe's
  // quotes held it: its quotes are gone already, and any left are the name's.
  return item.positional ? value : WithoutQuotes(value);
}

// The first archive named on the line counts; every one must name a file,
// since a run told to keep its dropped lines must not drop them unkept.
Outcome TakeArchive(CmdLine& parser, const Item& item, ArchiveForm form, SettingsRecord& settings) {
  const CountedString name = ArchiveNameOf(parser, item, form);
  if (name.len == 0) {
    return Outcome::FatalNaming(
        "no file name in ", (item.text.len != 0 ? item.text : item.first).View(),
        form == ArchiveForm::kLongOption ? " (write --archive=FILE)" : " (write -Archive:FILE)");
  }
  if (settings.ArchiveName.len == 0) settings.ArchiveName = name;
  return Outcome::Success();
}

bool HelpScreenAsked(CmdLine& parser) {
  return parser.SwitchPresent(Str("?")) || parser.SwitchPresent(Str("h"));
}

// A parameter ending in a directory separator names the directory of the
// log. "\" is the DOS form; "/" is accepted too, as a POSIX user types it.
Outcome DeriveLogName(const CountedString& param, SettingsRecord& settings) {
  settings.LogName = param;
  if (param.len == 0) {
    settings.LogName = kDefaultLogName;
    return Outcome::Success();
  }
  unsigned char last = param.At(param.len);
  if (last == '\\' || last == '/') {
    if (param.len + kDefaultLogName.len > kMaxStr) return LogNameTooLong(settings.LogParam);
    settings.LogName = StrConcat(param, kDefaultLogName);
  }
  return Outcome::Success();
}

// The number of days a -SaveDays: switch asks for: the whole of what follows
// its colon must be a count, so that a typo such as "14d" or "l4" does not
// quietly turn the trimming off.
Outcome SaveDaysOf(const CountedString& word, int32_t& days) {
  const IntParse parsed = ParseInt(StrCopy(word, kSaveDaysSwitch.len + 2, kMaxStr));
  if (parsed.errorPos != 0 || parsed.value < 0) {
    return Outcome::Fatal("value <SaveDays> is not a number");
  }
  days = parsed.value;
  return Outcome::Success();
}

// What a switch item sets; the values wait until the whole line is read.
struct Switches {
  bool noEmsi = false, noMin = false, saveFut = false, dryRun = false, quiet = false;
  bool saveDaysGiven = false;
  int32_t saveDays = 0;  // the first -SaveDays: on the line counts
};

// Takes a switch item (one that starts with "-" or "/", a long option or an
// archive aside) into `switches`. A switch the program does not have is
// refused: on a line run every night by cron a typo must not go unnoticed.
Outcome TakeSwitch(CmdLine& parser, const Item& item, Switches& switches) {
  const CountedString& word = item.first;
  if (parser.NameMatches(word, kSaveDaysSwitch)) {
    int32_t days = 0;
    if (Outcome o = SaveDaysOf(word, days); !o.Ok()) return o;
    if (!switches.saveDaysGiven) switches.saveDays = days;
    switches.saveDaysGiven = true;
  } else if (parser.NameMatches(word, kNoEmsiSwitch)) {
    switches.noEmsi = true;
  } else if (parser.NameMatches(word, kNoMinSwitch)) {
    switches.noMin = true;
  } else if (parser.NameMatches(word, kSaveFutSwitch)) {
    switches.saveFut = true;
  } else if (parser.NameMatches(word, kDryRunSwitch)) {
    switches.dryRun = true;
  } else if (parser.NameMatches(word, kQuietSwitch)) {
    switches.quiet = true;
  } else {
    return Outcome::FatalNaming("unknown option ", (item.text.len != 0 ? item.text : word).View());
  }
  return Outcome::Success();
}

// The parser's end: a parser used after its life is run-time error 210.
Outcome EndParser(CmdLine& parser) {
  parser.Done();
  const FaultSite fault = parser.FaultAt();
  return fault == 0 ? Outcome::Success() : Outcome::Fault(210, fault);
}

}  // namespace

Outcome AnswerHelpOrVersion() {
  // A tail that had to be cut may end in part of a word.
  if (RawTailTooLong()) return Outcome::Success();
  CmdLine parser;
  if (!HelpScreenAsked(parser)) {
    // --dry-run and --archive only shape the run; the first other long
    // option says whether there is to be a run at all.
    LongOption first = LongOption::kNone;
    EachItem(parser, [&first](const Item& item) {
      if (!IsLongOption(item.text)) return true;
      first = LongOptionOf(item.text.View());
      return first == LongOption::kDryRun || first == LongOption::kQuiet ||
             first == LongOption::kArchive;
    });
    switch (first) {
      case LongOption::kHelp: return ShowHelp();
      case LongOption::kVersion: return ShowVersion();
      case LongOption::kNone:
      case LongOption::kUnknown:
      case LongOption::kDryRun:
      case LongOption::kQuiet:
      case LongOption::kArchive: break;
    }
  }
  return EndParser(parser);
}

Outcome ReadSettings(SettingsRecord& settings) {
  CmdLine parser;
  if (HelpScreenAsked(parser)) return ShowUsage();
  // A cut tail could lose the log name or a switch: refuse rather than guess.
  if (RawTailTooLong()) return Outcome::Fatal("command line too long");
  CountedString logParam;
  bool logNamed = false;
  Switches switches;
  Outcome refused = Outcome::Success();
  EachItem(parser, [&](const Item& item) {
    if (const ArchiveForm form = ArchiveFormOf(parser, item); form != ArchiveForm::kNone) {
      refused = TakeArchive(parser, item, form, settings);
    } else if (IsLongOption(item.text)) {
      switch (LongOptionOf(item.text.View())) {
        case LongOption::kUnknown:
          refused =
              Outcome::FatalNaming("unknown option ", item.text.View(), " (see kestravo --help)");
          break;
        case LongOption::kDryRun: switches.dryRun = true; break;
        case LongOption::kQuiet: switches.quiet = true; break;
        case LongOption::kNone:
        case LongOption::kHelp:
        case LongOption::kVersion:
        case LongOption::kArchive: break;  // answered before the settings are read, or above
      }
    } else if (!item.positional) {
      refused = TakeSwitch(parser, item, switches);
    } else if (!logNamed) {
      // The first positional item names the log, even when it is empty.
      StrStore(item.text, logParam, kMaxStr);
      logNamed = true;
    } else {
      // A second log would be left as it is while the night's run looks done.
      refused = Outcome::FatalNaming("unexpected parameter ", item.text.View());
    }
    return refused.Ok();
  });
  if (!refused.Ok()) return refused;
  if (Outcome o = EndParser(parser); !o.Ok()) return o;
  settings.NoEmsi = switches.noEmsi;
  settings.DryRun = switches.dryRun;
  settings.Quiet = switches.quiet;
  if (Outcome o = ComputeCutOffFor(switches.saveDays, GetToday(), settings); !o.Ok()) return o;
  if (settings.CutDay != 0) {
    settings.NoMin = switches.noMin;
    settings.SaveFut = switches.saveFut;
  }
  settings.LogParam = logParam.len != 0 ? logParam : kDefaultLogName;
  return DeriveLogName(logParam, settings);
}

}  // namespace kestravo
