// The one header a program includes for the operating-system calls it makes.
//
// On Windows it is the real API: <windows.h>, <conio.h> and the C runtime's low-level
// file calls. Elsewhere it is this project's own layer (m24win/win32.h), which gives the
// same names with the same meaning on POSIX. Program sources therefore build unchanged
// on both sides.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

// Clears the console window and puts the cursor at its top left corner.
static inline void ClearScreen(void) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out, &info)) return;
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y, written = 0;
    COORD home = {0, 0};
    FillConsoleOutputCharacterA(out, ' ', cells, home, &written);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &written);
    SetConsoleCursorPosition(out, home);
}
#else
#include "m24win/win32.h"
#endif
