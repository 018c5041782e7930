// The console: the text stream every message goes to, with a cursor.
//
// Text is code page 866; the host converts it for display. On a terminal the
// cursor operations work through VT sequences; elsewhere (a file, a pipe, a
// cron job) they write nothing and line ends are plain LF. A write that an
// interrupt cut short leaves Console.status at kIoInterrupted: nothing more
// is shown until it is taken.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/text_file.h"

namespace kestravo {

extern TextFile Console;

void StartConsole();
void FlushConsole();
bool ConsoleIsTerminal();
// Shows a buffer's bytes and follows the cursor.
void ConsoleTransfer(const unsigned char* bytes, uint32_t size);
// Shows text in the host's encoding of names (see Host::ConsoleWriteAsIs)
// after what the console holds: a name in a message reads as the user
// typed it, not as if it were code page 866.
void ConsoleWriteAsIs(std::string_view text);
// "^C" and a line end, written when a user break ends the program.
void ConsoleWriteBreakMark();

// Holding the console's text back, for a run that is to be quiet when it
// succeeds. From HoldConsole on, what the program writes to the console
// (cursor moves included) waits, in order; ReleaseConsole shows what waits
// and lets text through at once again. QuietConsole makes the program's
// end drop what waits when the program ends with exit code 0; any other
// end shows it first, so a failure reads as it would have without the
// hold. Text that outgrows the room kept for it is shown at once.
void HoldConsole();
void ReleaseConsole();
void QuietConsole();
// The program's end with `exitCode`: the text held is shown or dropped.
void EndConsole(int exitCode);

uint8_t CursorRow();
void MoveCursor(int column, int row);
void ClearToEol();

}  // namespace kestravo
