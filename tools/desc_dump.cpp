// desc_dump: prints the 128-byte descriptor area of the first M610 module as a hex dump.
#include <winapi.h>

#include <cstdio>

#include "devaccess/session.h"

int main() {
    puts("** M-610 descriptor dump **\n");
    SetAbortDiscardsKeys(false);

    CheckLibraryVersion();
    ConnectModule(false, false, "Connected to %s.\n");

    BYTE descriptor[ModuleMemory::DescriptorAreaSize];
    if (!Session.pModule->ReadModuleMemory(descriptor, sizeof descriptor, ModuleMemory::DescriptorArea))
        AbortProgram("Cannot read flash\n");

    printf("Descriptor dump\n---------------");
    for (unsigned i = 0; i < sizeof descriptor; i++) {
        if (i % 16 == 0) printf("\n[%04X]", i);
        printf(" %02X", descriptor[i]);
    }
    puts("");

    AbortProgram("Done.\n");
}
