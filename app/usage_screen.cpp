/*
 * Holds the help and version texts and prints them by two separate routes. The old help screen
 * goes line by line to the Console text file, and a failure there becomes the outcome of the run.
 * The long-option answers go straight to the host's standard output. Russian text is kept as UTF-8
 * and turned into code page 866 one line at a time, just before it is written. On both routes the
 * host is asked first whether the console shows Cyrillic, and the English table stands in when it
 * does not.
 */
#include "app/usage_screen.h"

#include <iterator>

#include "runtime/console.h"
#include "runtime/host.h"

namespace kestravo {

namespace {

// The place a console failure is reported under. Both branches of ShowUsage share it, as the
// status is taken once, after the last line.
constexpr FaultSite kSiteUsage = Site(0x0005, 0x0010);

// The help screen as a reader checks it: UTF-8 here, written to the console
// in code page 866 through Cp866FromUtf8.
constexpr const char8_t* kUsageLines[kUsageLineCount] = {
    u8" Утилита минимизирующая лог T-Mail`а.",
    u8"",
    u8"Usage: KESTRAVO [Log] [{-|/}NoEMSI] [{-|/}SaveDays:nn] [{-|/}[NoMin]imizating]",
    u8"                [{-|/}[SaveFut]ureDays]",
    u8"",
    u8"  Log            Путь к логу мыйлера или его полное имя. Если указываете",
    u8"                 путь, то в конце должен быть бэкслэш (подставляется имя",
    u8"                 \"T-MAIL.LOG\") воспринимается как имя лога.",
    u8"                 По умолчанию - файл \"T-MAIL.LOG\" в текущем каталоге.",
    u8"  NoEMSI         Указывает минимизатору, что надо урезать EMSI.",
    u8"",
    u8"  SaveDays:nn    Этот параметр позволяет обрезать логи таким образом, что",
    u8"                 в нем остается только nn дней.",
    u8"  NoMinimizating При указании этого флага не происходит минимизация лога,",
    u8"                 а действует только обрезание по дате.",
    u8"                 Флаг может употребляться только с параметром SaveDay.",
    u8"  SaveFutureDays Если в командной строке присутствует сей флаг, то",
    u8"                 дни в логе режутся только до nn, при его отсутствии - также",
    u8"                 удаляются все дни которые опережают текущую дату (очень старый",
    u8"                 или некорректный лог, новый год) (не рекомендуется).",
    u8"                 Флаг может употребляться только с параметром SaveDay.",
    u8"",
    u8"В параметрах: [xxx]yyy : xxx - обязательная часть, yyy - смысловая часть",
    u8"                               (писать всегда)     (писать по желанию ;)",
};

// What --help shows: every switch in its short and its long form, in
// English, and the same in Russian (UTF-8 here, like the help screen).
constexpr std::string_view kHelpLines[] = {
    "Usage: kestravo [Log] [-NoEMSI] [-SaveDays:nn] [-NoMin] [-SaveFut]",
    "                [-Dry] [-Quiet] [-Archive:FILE]",
    "Shortens the log of the FidoNet mailer T-Mail in place.",
    "",
    "  Log               the log file, or its directory ending in / or \\",
    "                    (default: T-MAIL.LOG in the current directory)",
    "  -NoEMSI           cut each EMSI handshake down to its System: line",
    "  -SaveDays:nn      keep only the last nn days, today included",
    "  -NoMin[imizating] with -SaveDays: trim by date, keep EMSI and Calling runs",
    "  -SaveFut[ureDays] with -SaveDays: also keep head lines dated after today",
    "  -Dry[Run]         read the log, report what a run would do, change nothing",
    "  --dry-run         the same as -DryRun",
    "  -Q[uiet]          say nothing when the run succeeds; failures as ever",
    "  --quiet           the same as -Quiet",
    "  -Archive:FILE     append the lines the run drops to FILE, gzip-compressed",
    "  --archive=FILE    the same as -Archive:FILE",
    "  -?, -h            the help screen of old, in Russian where it can be shown",
    "  --help            show this help and exit",
    "  --version         show the version and licence and exit",
    "",
    "Switches start with - or /, ignore letter case and may be cut short to the",
    "part before the brackets; any other switch, a -SaveDays: value that is no",
    "number and a second Log are refused. Exit status: 0 done, 1 fatal error,",
    "255 interrupted, any other: a run-time error of that number.",
    "More in the manual: man kestravo (kestravo.txt in the Windows zip).",
};

// Keep to ASCII and Russian letters here: a typographic dash or quote would come out as question
// marks, because Cp866Of has no code for it.
constexpr const char8_t* kRussianHelpLines[] = {
    u8"Запуск: kestravo [Лог] [-NoEMSI] [-SaveDays:nn] [-NoMin] [-SaveFut]",
    u8"                 [-Dry] [-Quiet] [-Archive:ФАЙЛ]",
    u8"Укорачивает на месте лог мейлера T-Mail сети FidoNet.",
    u8"",
    u8"  Лог               файл лога или его каталог с / или \\ в конце",
    u8"                    (по умолчанию: T-MAIL.LOG в текущем каталоге)",
    u8"  -NoEMSI           урезать каждое рукопожатие EMSI до его строки System:",
    u8"  -SaveDays:nn      оставить только последние nn дней, включая сегодня",
    u8"  -NoMin[imizating] с -SaveDays: резать по дате, не трогая EMSI и Calling",
    u8"  -SaveFut[ureDays] с -SaveDays: оставить и строки начала с датой после сегодня",
    u8"  -Dry[Run]         прочитать лог, сказать, что сделал бы запуск, не менять",
    u8"  --dry-run         то же, что -DryRun",
    u8"  -Q[uiet]          при успехе ничего не писать; об ошибках - как всегда",
    u8"  --quiet           то же, что -Quiet",
    u8"  -Archive:ФАЙЛ     дописать удаляемые строки в ФАЙЛ, сжатый gzip",
    u8"  --archive=ФАЙЛ    то же, что -Archive:ФАЙЛ",
    u8"  -?, -h            прежний экран помощи, по-русски, где его можно показать",
    u8"  --help            показать эту справку и выйти",
    u8"  --version         показать версию и лицензию и выйти",
    u8"",
    u8"Ключи начинаются с - или /, регистр букв не важен, их можно сокращать до",
    u8"части перед скобками; другой ключ, не число в -SaveDays: и второй Лог",
    u8"отвергаются. Код выхода: 0 готово, 1 фатальная ошибка, 255 прервано,",
    u8"любой другой: ошибка выполнения с этим номером.",
    u8"Подробнее в руководстве: man kestravo (kestravo.txt в zip для Windows).",
};

// Catches a switch described in one language only. It compares just the number of lines, so their
// order and wording must be kept in step by hand.
static_assert(std::size(kRussianHelpLines) == std::size(kHelpLines));

// The title is the same constant the banner uses, so a new version number is set in one place, in
// the header.
constexpr std::string_view kVersionLines[] = {
    kProgramTitle,
    "KESTRAVO is freeware: it may be used, copied and given away free of charge.",
};

// Code page 866 for the Cyrillic letters the screen uses; other characters
// of the text are ASCII.
unsigned char Cp866Of(char32_t u) {
  // Capitals are contiguous in both codings: U+0423 gives 0x80 + 0x13 = 0x93.
  if (u >= 0x0410 && u <= 0x042F) return static_cast<unsigned char>(0x80 + (u - 0x0410));
  // The small letters are split in code page 866: the first sixteen end at 0xAF, and the other
  // sixteen resume at 0xE0, after the box-drawing characters. U+043F gives 0xAF and U+0440 gives
  // 0xE0, so one range for both would be wrong.
  if (u >= 0x0430 && u <= 0x043F) return static_cast<unsigned char>(0xA0 + (u - 0x0430));
  if (u >= 0x0440 && u <= 0x044F) return static_cast<unsigned char>(0xE0 + (u - 0x0440));
  // Capital and small Yo lie outside the alphabet's run in Unicode as well, so each needs its own
  // case.
  if (u == 0x0401) return 0xF0;
  if (u == 0x0451) return 0xF1;
  if (u < 0x80) return static_cast<unsigned char>(u);
  return '?';
}

}  // namespace

// Decodes one- and two-byte UTF-8 sequences, which is enough for ASCII and Cyrillic. The bytes D0
// A3 give (0x10 << 6) | 0x23 = U+0423, stored as 0x93. A longer sequence is not joined: each of
// its bytes becomes a question mark.
CountedString Cp866FromUtf8(const char8_t* text) {
  CountedString out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  // The limit counts characters written, not bytes read, so a two-byte letter uses one place. Text
  // beyond kMaxStr is dropped without notice.
  while (*p != 0 && out.len < kMaxStr) {
    char32_t u = *p++;
    // The second byte is checked before it is taken. After a lead byte at the very end, *p is the
    // terminating zero, which fails the check, so the loop never steps past the end.
    if (u >= 0xC0 && u < 0xE0 && (*p & 0xC0) == 0x80) {
      u = ((u & 0x1F) << 6) | (*p++ & 0x3F);
    }
    out.text[out.len++] = Cp866Of(u);
  }
  return out;
}

// `index` is not checked and must be from 0 to kUsageLineCount - 1. The count also sizes the
// table: a surplus line does not compile, but a missing one leaves a null pointer that the
// conversion would read through.
CountedString UsageLine(int index) { return Cp866FromUtf8(kUsageLines[index]); }

namespace {

// The tables hold no line ends, so an empty entry prints as a blank line.
void StdoutLine(std::string_view line) {
  TheHost().StdoutWrite(line.data(), line.size());
  TheHost().StdoutWrite("\n", 1);
}

}  // namespace

Outcome ShowHelp() {
  // Both must hold: a reader of another language gets English even on a console that shows
  // Cyrillic.
  if (TheHost().UserLanguageIsRussian() && TheHost().ConsoleShowsCyrillic()) {
    // The view points into a temporary string, which lives until the call returns; keeping the
    // view any longer would leave it dangling.
    for (const char8_t* line : kRussianHelpLines) StdoutLine(Cp866FromUtf8(line).View());
  } else {
    for (std::string_view line : kHelpLines) StdoutLine(line);
  }
  return Outcome::Done();
}

Outcome ShowVersion() {
  for (std::string_view line : kVersionLines) StdoutLine(line);
  return Outcome::Done();
}

namespace {

void ConsoleLine(const CountedString& line) {
  WriteStr(Console, line);
  WriteEol(Console);
}

}  // namespace

// Unlike ShowHelp, this asks only about the console, not the user's language, so the screen is
// Russian wherever Cyrillic can be shown.
Outcome ShowUsage() {
  // A console that cannot show Cyrillic would turn the screen into
  // question marks: the English help says the same.
  if (TheHost().ConsoleShowsCyrillic()) {
    for (int i = 0; i < kUsageLineCount; ++i) ConsoleLine(UsageLine(i));
  } else {
    // The English lines are plain ASCII, the same in code page 866, so they are wrapped without
    // conversion.
    for (std::string_view line : kHelpLines) ConsoleLine(Str(line));
  }
  // A console that fails stops taking lines: the first failure is the
  // one reported.
  const Outcome shown = ConsoleOutcome(kSiteUsage);
  // An Ok outcome would let the run go on to the log, so success is turned into Done; a failure is
  // passed on as it is.
  return shown.Ok() ? Outcome::Done() : shown;
}

}  // namespace kestravo
