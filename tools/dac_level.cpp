// dac_level: sets both DAC outputs of an M610 module once, to two raw codes or two voltages
// given on the command line, and exits. The values go to the module without calibration.
#include <winapi.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devaccess/session.h"

static const double CodesPerVolt = 6553.4;

// Whole-text comparison without regard to case ("-N" equals "-n").
static bool f_SameTextNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++)
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return false;
    return *a == *b;
}

// Converts one command-line value into a DAC code. False when text is left over or the
// value lies outside -32768..32767 (a voltage whose product is infinite or NaN included).
static bool f_ConvertValue(const char* text, bool volts, short* code) {
    char* end = nullptr;
    if (volts) {
        double product = std::trunc(strtod(text, &end) * CodesPerVolt);
        if (*end != '\0' || !(product >= -32768.0 && product <= 32767.0)) return false;
        *code = (short)product;
    } else {
        long value = strtol(text, &end, 10);
        if (*end != '\0' || value < -32768 || value > 32767) return false;
        *code = (short)value;
    }
    return true;
}

// Finds the module, checks that it is an M610, stops the DAC and sets both outputs.
// Reports every failure itself. The connection steps work on Session.pModule, which is
// the interface given here.
static void Set(IQM610* pModule, short* codes) {
    if (!OpenFirstModule()) {
        puts("ERROR: M-610 not found.");
        return;
    }
    if (!ReadModuleName()) {
        puts("ERROR: Cannot read module name.");
        return;
    }
    // Exactly "M610": the terminating NUL is compared too, so "M610X" is another model.
    if (memcmp(Session.ModuleName, "M610", 5) != 0) {
        puts("ERROR: Module is not M-610.");
        return;
    }
    if (!ReadModuleDescription()) {
        puts("ERROR: Cannot read module descriptor.");
        return;
    }
    PrintConnectedLine("Connected to %s (serial number %s).\n");

    if (!pModule->STOP_DAC()) {
        puts("ERROR: Cannot stop DAC.");
        return;
    }
    if (!pModule->DAC_SAMPLES(&codes[0], &codes[1])) puts("ERROR: Cannot set DAC.");
}

int main(int argc, char* argv[]) {
    puts("M24-610-MD DAC Test\n-------------------");

    DWORD version = GetDllVersion();
    if (version != RequiredDllVersion) {
        printf("ERROR: Wrong version of qusbapi.dll (need %1u.%1u, got %1lu.%1lu).\n", 3u, 3u,
               (unsigned long)(version >> 16), (unsigned long)(version & 0xFFFF));
        return 0;
    }

    if (argc < 4) {
        puts("Syntax: \n"
             "    dac_level -n <channel0_val> <channel1_val>\n"
             "        (channelX_val = -32768 .. 32767)\n"
             "    dac_level -v <channel0_voltage> <channel1_voltage>\n"
             "        (channelX_voltage = -5.0 .. 5.0)");
        return 0;
    }

    bool volts;
    if (f_SameTextNoCase(argv[1], "-n")) {
        volts = false;
    } else if (f_SameTextNoCase(argv[1], "-v")) {
        volts = true;
    } else {
        printf("Invalid option %s\n", argv[1]);
        return 0;
    }

    // Channel 0 first, then channel 1, side by side in one array.
    short codes[2];
    for (int channel = 0; channel < 2; channel++) {
        if (!f_ConvertValue(argv[2 + channel], volts, &codes[channel])) {
            printf("Invalid sample value for channel %d\n", channel);
            return 0;
        }
    }

    if (!CreateModuleInterface()) {
        puts("ERROR: Cannot create instance of IQM610.");
        return 0;
    }
    Set(Session.pModule, codes);
    Session.pModule->ReleaseInstance();
    return 0;
}
