/*
 * Checks what the console sends to its host and which row it believes the cursor is on, by writing
 * through the Console text file and comparing the text a MemoryHost recorded. Start installs that
 * host with a chosen size and kind of console; each row of a table calls it again, because the
 * cursor and the hold are globals that would carry over. Short text stays in the file's buffer
 * until a line end or a flush, so a test flushes, or calls something that does, before it
 * compares. The last tests hold the text back and check that the end shows or drops it.
 */
#include "runtime/console.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  // The size counts only on a terminal: StartConsole keeps 80 by 25 for anything else.
  void Start(bool terminal, int width = 80, int height = 25) {
    host.terminal = terminal;
    host.width = width;
    host.height = height;
    host.Install();
  }
  // Writes `lines` lines of `length` characters each.
  void WriteLines(int lines, int length = 3) {
    for (int i = 0; i < lines; ++i) {
      WriteStr(Console, Str(std::string(length, 'x')));
      WriteEol(Console);
    }
  }
  MemoryHost host;
};

// The wrap comes with the character that fills the last column, not with the next one: 80
// characters move the cursor to row 2, and the line end then takes it to row 3, while 79 leave it
// on row 1 until the line end.
TEST_F(ConsoleTest, CursorRowFollowsTheText) {
  struct Case {
    const char* what;
    int height, lines, length;
    int row;
  } cases[] = {
      {"nothing written", 25, 0, 0, 1},
      {"one short line", 25, 1, 3, 2},
      {"three lines", 25, 3, 3, 4},
      {"line one short of the width", 25, 1, 79, 2},
      {"line exactly as wide as the screen", 25, 1, 80, 3},
      {"line of two screen widths", 25, 1, 160, 4},
      {"empty lines", 25, 2, 0, 3},
      {"more lines than rows: the screen scrolls", 3, 5, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(true, 80, c.height);
    WriteLines(c.lines, c.length);
    EXPECT_EQ(CursorRow(), c.row);
  }
}

// Carriage return, backspace and bell leave the row alone; only the line feed raises it, from 1 to
// 2.
TEST_F(ConsoleTest, ControlCharactersMoveTheCursorWithoutAdvancing) {
  Start(true);
  WriteStr(Console, Str("ab\rc\nd\x08\x07"));
  FlushConsole();
  EXPECT_EQ(CursorRow(), 2);
  EXPECT_EQ(host.console, "ab\rc\nd\x08\x07");
}

// Rows are moved relative to the tracked row, columns from the left edge after a carriage return:
// from row 2 to column 5 of row 6 is 4 down, then 4 right.
TEST_F(ConsoleTest, MoveCursorAndClearToEolWriteTerminalSequences) {
  struct Case {
    int fromRow, column, row;
    const char* sequence;
  } cases[] = {
      {4, 1, 3, "\x1b[1A\r"},
      {4, 1, 1, "\x1b[3A\r"},
      {2, 5, 6, "\x1b[4B\r\x1b[4C"},
      {3, 1, 3, "\r"},
      {1, 80, 25, "\x1b[24B\r\x1b[79C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    Start(true);
    WriteLines(c.fromRow - 1);
    ASSERT_EQ(CursorRow(), c.fromRow);
    host.console.clear();
    MoveCursor(c.column, c.row);
    EXPECT_EQ(host.console, c.sequence);
    EXPECT_EQ(CursorRow(), c.row);
    ClearToEol();
    // Sequences bypass the cursor tracking, so their bytes must not change the row.
    EXPECT_EQ(host.console, std::string(c.sequence) + "\x1b[K");
    EXPECT_EQ(CursorRow(), c.row);
  }
}

// The flush has to precede the distance too, as pending text may wrap and change the row it is
// counted from.
TEST_F(ConsoleTest, MoveCursorPutsOutPendingTextFirst) {
  Start(true);
  WriteLines(1);
  WriteStr(Console, Str("abc"));
  MoveCursor(1, 1);
  EXPECT_EQ(host.console, "xxx\r\nabc\x1b[1A\r");
}

TEST_F(ConsoleTest, MoveCursorOutsideTheScreenDoesNothing) {
  struct Case {
    int width, height, column, row;
  } cases[] = {
      {80, 25, 1, 0},  {80, 25, 1, 26},  {80, 25, 0, 1},    {80, 25, 81, 1},
      {80, 25, -1, 1}, {132, 50, 1, 51}, {132, 50, 133, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    Start(true, c.width, c.height);
    WriteLines(2);
    host.console.clear();
    MoveCursor(c.column, c.row);
    EXPECT_EQ(host.console, "");
    EXPECT_EQ(CursorRow(), 3);
  }
  // The screen's size comes from the host: its last cell is in range.
  Start(true, 132, 50);
  MoveCursor(132, 50);
  EXPECT_EQ(host.console, "\x1b[49B\r\x1b[131C");
}

TEST_F(ConsoleTest, WithoutATerminalLinesEndInLfAndNoSequencesAreWritten) {
  Start(false);
  WriteStr(Console, Str("Minimization processing..."));
  WriteEol(Console);
  EXPECT_EQ(host.console, "Minimization processing...\n");
  // One short line leaves the cursor on row 2, so this asks for row 1, which is in range: the
  // missing terminal is what stops the move.
  MoveCursor(1, CursorRow() - 1);
  ClearToEol();
  WriteStr(Console, Str("Done."));
  WriteEol(Console);
  EXPECT_EQ(host.console, "Minimization processing...\nDone.\n");
  EXPECT_EQ(Console.status, 0);
}

TEST_F(ConsoleTest, TextReachesTheHostAtEachLineEnd) {
  Start(false);
  WriteStr(Console, Str("abc"));
  WriteChar(Console, '!');
  WriteInt(Console, -12);
  EXPECT_EQ(host.console, "");
  WriteEol(Console);
  EXPECT_EQ(host.console, "abc!-12\n");
}

// Held text waits, in order, and is shown when let go or at an end that is
// no success; a quiet hold drops it at a successful end. Text that would
// outgrow the room is shown at once rather than lost.
TEST_F(ConsoleTest, HeldTextWaitsUntilTheRunSaysWhatBecomesOfIt) {
  // Larger than the 4096 bytes of the hold. Overflowing it also clears the quiet flag, so a
  // successful end has nothing left to drop.
  const std::string big(5000, 'y');
  struct Case {
    const char* what;
    bool quiet;
    int exitCode;  // -1: let go before the end
    std::string written;
    std::string beforeTheEnd, atTheEnd;
  } cases[] = {
      {"let go", false, -1, "ab\ncd", "ab\ncd", "ab\ncd"},
      {"not quiet, a success", false, 0, "ab\n", "", "ab\n"},
      {"quiet, a success", true, 0, "ab\n", "", ""},
      {"quiet, a failure", true, 1, "ab\n", "", "ab\n"},
      {"quiet, an interrupt", true, 255, "ab\n", "", "ab\n"},
      {"quiet, more than the room", true, 0, "ab" + big, "ab" + big, "ab" + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = MemoryHost{};
    Start(false);
    HoldConsole();
    // Must follow HoldConsole: without a hold in force QuietConsole sets nothing.
    if (c.quiet) QuietConsole();
    WriteStr(Console, Str("ab"));
    // A counted string ends at 255 bytes, so the rest of a long text goes out as raw bytes.
    WriteBytes(Console, c.written.data() + 2, static_cast<uint32_t>(c.written.size() - 2));
    // Moves the text from the file's buffer into the hold, so that an empty host console proves
    // the hold works.
    FlushConsole();
    if (c.exitCode == -1) ReleaseConsole();
    EXPECT_EQ(host.console, c.beforeTheEnd);
    EndConsole(c.exitCode == -1 ? 0 : c.exitCode);
    EXPECT_EQ(host.console, c.atTheEnd);
  }
}

// Names go to the host as it spells them, the rest as code page 866: held,
// each piece keeps its way and its place.
TEST_F(ConsoleTest, HeldNamesAreShownAsTheHostSpellsThemInTheirPlace) {
  // Each name adds two pieces, "a" and the name itself. Sixteen names fill the 32 pieces, and the
  // "a" of the seventeenth releases them all.
  for (int names : {1, 40}) {
    SCOPED_TRACE(names);
    host = MemoryHost{};
    Start(false);
    HoldConsole();
    QuietConsole();
    std::string console, asIs;
    for (int i = 0; i < names; ++i) {
      const std::string name = "n" + std::to_string(i);
      WriteStr(Console, Str("a"));
      ConsoleWriteAsIs(name);
      console += "a" + name;
      asIs += name;
    }
    WriteStr(Console, Str("b"));
    console += "b";
    FlushConsole();
    // Forty names make more pieces than are kept: the text is shown then.
    EXPECT_EQ(host.console.empty(), names == 1);
    EndConsole(1);
    EXPECT_EQ(host.console, console);
    EXPECT_EQ(host.consoleAsIs, asIs);
  }
}

}  // namespace
}  // namespace kestravo
