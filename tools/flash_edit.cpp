// flash_edit: dumps, erases, zeroes, reads or writes the 512-byte user flash of an M610
// module. Writing is switched on only around each single write and off right after it.
#include <winapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devaccess/session.h"

// Switches flash writing off again after a write (also a failed one) and ends the program.
[[noreturn]] static void f_EndOfWrite() {
    if (!Session.pModule->ENABLE_FLASH_WRITE(0)) AbortProgram("Cannot disable flash write\n");
    AbortProgram("Done.\n");
}

int main(int argc, char* argv[]) {
    puts("** M-610 user flash test **\n");
    SetAbortDiscardsKeys(true);

    if (argc < 2)
        AbortProgram("Syntax: flash_edit e (erase) | z (zero) | d (dump) | r hex_offset | w hex_offset hex_byte\n");

    // The first character of the first argument selects the command; the rest is ignored.
    char letter = (char)toupper((unsigned char)argv[1][0]);
    WORD offset = 0;
    BYTE data = 0;
    if (letter == 'R' || letter == 'W') {
        char* end = nullptr;
        if (argc < 3) AbortProgram("Missing offset\n");
        long value = strtol(argv[2], &end, 16);
        if (*end != '\0' || value < 0 || value > (long)UserFlashSize - 1)
            AbortProgram("Invalid flash offset %ld (must be 0..511)\n", value);
        offset = (WORD)value;

        if (letter == 'W') {
            if (argc < 4) AbortProgram("Missing data byte\n");
            value = strtol(argv[3], &end, 16);
            if (*end != '\0' || value < 0 || value > 0xFF)
                AbortProgram("Invalid data %lX (must be 0..FF)\n", (unsigned long)value);
            data = (BYTE)value;
        }
    }

    CheckLibraryVersion();
    ConnectModule(true, true, "Connected to %s (S/N %s, Fosc = %.0f MHz).\n");

    BYTE buffer[UserFlashSize];
    WORD address = (WORD)(ModuleMemory::FlashArea + offset);
    switch (letter) {
    case 'D':
        if (!Session.pModule->READ_USER_FLASH(buffer)) AbortProgram("Cannot read flash\n");
        printf("Flash dump\n----------");
        for (unsigned i = 0; i < UserFlashSize; i++) {
            if (i % 16 == 0) printf("\n[%04X]", i);
            printf(" %02X", buffer[i]);
        }
        puts("");
        AbortProgram("Done.\n");

    case 'E':
    case 'Z': {
        BYTE fill = letter == 'E' ? 0xFF : 0x00;
        memset(buffer, fill, sizeof buffer);
        if (!Session.pModule->ENABLE_FLASH_WRITE(1)) AbortProgram("Cannot enable flash write\n");
        if (!Session.pModule->WRITE_USER_FLASH(buffer))
            puts("Cannot write flash");
        else
            printf("User flash filled with %02X\n", fill);
        f_EndOfWrite();
    }

    case 'R':
        if (!Session.pModule->ReadModuleMemory(&data, 1, address)) AbortProgram("Cannot read flash\n");
        printf("Read flash: offset = %02X, value = %02X\n", offset, data);
        AbortProgram("Done.\n");

    case 'W':
        printf("Write flash: offset = %02X, value = %02X\n", offset, data);
        if (!Session.pModule->ENABLE_FLASH_WRITE(1)) AbortProgram("Cannot enable flash write\n");
        if (!Session.pModule->WriteModuleMemory(&data, 1, address)) puts("Cannot write flash");
        f_EndOfWrite();

    default:
        AbortProgram("Invalid command \"%c\"\n", letter);
    }
}
