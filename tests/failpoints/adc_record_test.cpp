// adc_record: every call fails in turn during one recording: A starts it, A stops it once
// its first block has had time to arrive, Escape ends the program. The messages of the
// acquisition thread come as "ADC: <message>"; after a failed start the second A starts a
// recording again. Every end is status 0, with "Done." or the start-up's own failure
// (AbortProgram with its message). Recordings of an earlier run
// lie in the folder, so that the start-up deletes them.
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

const fp::Program kProgram = [] {
    fp::Program p;
    p.name = "adc_record";
    p.pty = true;
    p.prepare = [](e2e::Sandbox& box) {
        e2e::WriteFile(box.workDir + "/adc001.dat", "old");
        e2e::WriteFile(box.workDir + "/adc002.dat", "old");
    };
    // Keys typed before the help is out are discarded. A read request is one block of 100000 samples: a second at 100 kHz.
    p.keys = {{"[Esc] - exit", 200, "a"}, {"", 1400, "a"}, {"", 300, "\x1b"}};
    p.maxN = 8;  // the start-up's six events; a read completes once a second
    return p;
}();

// S puts the module to sleep, without a recording; Escape follows.
const fp::Program kSleep = [] {
    fp::Program p = kProgram;
    p.keys = {{"[Esc] - exit", 200, "s"}, {"", 300, "\x1b"}};
    return p;
}();

const std::vector<fp::Row> kTable = {
    {"clean", "", 1, INT_MAX, "ADC: ADC started\nADC: data...\nADC: ADC stopped\nDone.\n", 0},
    {"CreateQInstance", "", 1, INT_MAX, "Connection failed: Cannot create module interface.\n", 0},
    {"OpenModule", "", 1, INT_MAX, "Connection failed: M-610 not found.\n", 0},
    {"GetModuleHandle", "", 1, INT_MAX, "GetModuleHandle() failed.\n", 0},
    {"GetModuleName", "", 1, INT_MAX, "GetModuleName() failed.\n", 0},
    {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "GET_MODULE_DESCRIPTION() failed.\n", 0},
    {"STOP_ADC", "", 1, 1, "Cannot stop ADC.\n", 0},
    {"STOP_ADC", "", 2, 2, "ADC: Cannot stop ADC\n", 0},
    {"SET_ADC_PARS", "", 1, INT_MAX, "ADC: Cannot set ADC parameters\n", 0},
    {"START_ADC", "", 1, INT_MAX, "ADC: Cannot start ADC\n", 0},
    {"ReadModuleMemory", "", 1, 1, "ADC: ADC started\nADC: data...\nADC: ADC stopped\nDone.\n", 0},
    {"ReadModuleMemory", "", 2, 2, "ADC: Cannot read the overrun count, samples may be lost\nADC: ADC stopped\nDone.\n", 0},
    {"ReleaseInstance", "", 1, INT_MAX, "Done.\n", 0},
    {"read_submit_error", "", 1, 1, "ADC: ReadFile() failed during start\n", 0},
    {"read_submit_error", "", 2, 2, "ADC: ReadFile() failed, stopping ADC\n", 0},
    {"read_submit_error", "", 3, INT_MAX, "ADC: ADC stopped\nDone.\n", 0},
    {"read_error", "", 1, 1, "ADC: Data stream interrupted, stopping ADC\n", 0},
    {"read_error", "", 2, INT_MAX, "ADC: ADC stopped\nDone.\n", 0},
    {"cancel_error", "", 1, INT_MAX, "ADC: ADC stopped\nDone.\n", 0},
    {"CreateEventA", "", 1, 4, "Cannot create events.\n", 0},
    {"CreateEventA", "", 5, 6, "ADC: Cannot create read events\n", 0},
    {"CreateThread", "", 1, 1, "Cannot start the ADC thread.\n", 0},
    {"CreateThread", "", 2, 2, "Cannot start the keyboard thread.\n", 0},
    {"CreateFileA", "", 1, INT_MAX, "ADC: Cannot create data file\n", 0},
    {"WriteFile", "", 1, INT_MAX, "ADC: File write error, stopping ADC\n", 0},
    {"FindFirstFileA", "", 1, INT_MAX, "ADC: ADC stopped\nDone.\n", 0},
    {"FindNextFileA", "", 1, INT_MAX, "ADC: ADC stopped\nDone.\n", 0},
    {"DeleteFileA", "", 1, INT_MAX, "ADC: ADC stopped\nDone.\n", 0},
};

}  // namespace

const std::vector<fp::Row> kSleepTable = [] {
    std::vector<fp::Row> table = {
        {"clean", "", 1, INT_MAX, "ADC: Sleep mode engaged\nDone.\n", 0},
        {"WriteModuleMemory@0x0430", "", 1, INT_MAX, "ADC: Cannot enter sleep mode\nDone.\n", 0},
        {"FindFirstFileA", "", 1, INT_MAX, "ADC: Sleep mode engaged\nDone.\n", 0},
        {"FindNextFileA", "", 1, INT_MAX, "ADC: Sleep mode engaged\nDone.\n", 0},
        {"DeleteFileA", "", 1, INT_MAX, "ADC: Sleep mode engaged\nDone.\n", 0},
    };
    table.insert(table.end(), kTable.begin() + 1, kTable.end());
    return table;
}();

FAILPOINT_TESTS(AdcRecord, kProgram, kTable);
FAILPOINT_TESTS(AdcRecordSleep, kSleep, kSleepTable);
