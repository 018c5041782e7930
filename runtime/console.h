// The console: the text stream every message goes to, with a cursor.
//
// Text is code page 866; the host converts it for display. On a terminal the
// cursor operations work through VT sequences; elsewhere (a file, a pipe, a
// cron job) they write nothing and line ends are plain LF.
#pragma once

#include <cstdint>

#include "runtime/text_file.h"

namespace kestravo {

extern TextFile Console;

void StartConsole();
void FlushConsole();
bool ConsoleIsTerminal();
// The console driver: shows a buffer's bytes and follows the cursor.
void ConsoleTransfer(const unsigned char* bytes, uint32_t size);
// "^C" and a line end, written when a user break ends the program.
void ConsoleWriteBreakMark();

uint8_t CursorRow();
void MoveCursor(int column, int row);
void ClearToEol();

}  // namespace kestravo
