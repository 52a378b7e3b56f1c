// ttl_speed: measures how many TTL input/output cycles per second the module sustains.
// One TTL_IN and one TTL_OUT per cycle, as fast as possible, until a key is pressed; once
// a second the line with the cycle count and the average rate since the start is redrawn.
#include <winapi.h>

#include <cstdio>

#include "devaccess/session.h"
#include "ttl_speed.h"

int main() {
    SetAbortDiscardsKeys(true);
    CheckLibraryVersion();
    ConnectModule(true, true, "Connected to %s (S/N %s, Fosc = %.0f MHz).\n\n");

    puts("Testing TTL I/O speed, press any key to exit...");
    fflush(stdout);

    TtlMeasure measure = TtlStart(GetTickCount());
    for (;;) {
        if (_kbhit() || TtlCountFull(measure)) break;
        WORD ttlIn;
        if (!Session.pModule->TTL_IN(&ttlIn)) {
            puts("\nTTL IN error");
            break;
        }
        if (!Session.pModule->TTL_OUT(0)) {
            puts("\nTTL OUT error");
            break;
        }
        DWORD rate;
        if (TtlCountCycle(measure, GetTickCount(), &rate)) {
            printf("\rCycles = %10lu, rate ~= %10lu Hz", (unsigned long)measure.cycles, (unsigned long)rate);
            fflush(stdout);
        }
    }

    DiscardKeys();  // also the key that ended the test
    puts("\nStopped");
    Session.pModule->ReleaseInstance();
    return 0;
}
