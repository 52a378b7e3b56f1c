// M24_Clock: every call fails in turn, with an M610 and with an M840 (whose adapter prepares
// and checks the module while opening it); Escape comes once the indicator runs. A read
// request is 65536 samples (M610) or 262144 (M840) at 400 kHz: the requests that complete
// before Escape are the first few, so N goes up to 3 (M610) or 2 (M840). The calls a failure
// path alone makes (PREPARE_MODULE after a failed check) are not failed themselves. Every failure ends with status 1
// (the set-up's message, or the acquisition thread's); a normal end with status 0.
#include <gtest/gtest.h>

#include "../clock/clock_texts.h"
#include "failpoints.h"

namespace {

fp::Program Clock(const std::string& module, int escapeMs, int maxN) {
    fp::Program p;
    p.name = "M24_Clock";
    p.pty = true;
    p.config = "library_version = \"3.4\"\n[[module]]\n" + module;
    p.keys = {{clocktexts::kPrompt, escapeMs, "\x1b"}};
    p.maxN = maxN;
    return p;
}

// Requests of 164 ms (M610) and 655 ms (M840).
const fp::Program kM610 = Clock("", 600, 3);
const fp::Program kM840 = Clock("model = \"M840\"\n", 1500, 2);

const std::string kNotFound = " Не могу обнаружить модуль типа M24 в первых 127 виртуальных слотах!\n";
const std::string kNoSlot = " Не могу открыть виртуальный слот 0!";
// The program's own calls of the module come after the data handle's.
const std::string kMain = "GetModuleHandle(";

std::vector<fp::Row> Table(std::vector<fp::Row> adapter) {
    std::vector<fp::Row> table = {
    {"clean", "", 1, INT_MAX, clocktexts::kDone, 0},
    {"Qusbbase::CreateQInstance", "", 1, INT_MAX, " Не могу получить базовый интерфейс IQUSBBASE", 1},
    {"Qusbbase::OpenModule", "", 1, INT_MAX, kNotFound, 1},
    {"Qusbbase::GetModuleName", "", 1, INT_MAX, kNotFound, 1},
    {"Qusbbase::CloseModule", "", 1, INT_MAX, kNotFound, 1},
    // The adapter without the library's interface cannot open the slot.
    {"CreateQInstance", "", 1, INT_MAX, kNoSlot, 1},
    {"OpenModule", "", 1, INT_MAX, kNoSlot, 1},
    {"GetModuleHandle", "", 1, INT_MAX, " GetModuleHandle() --> Bad\n", 1},
    {"GetModuleName", "", 1, INT_MAX, " GetModuleName() --> Bad\n", 1},
    {"GetUsbSpeed", "", 1, INT_MAX, " GetUsbSpeed() --> Bad\n", 1},
    {"GET_MODULE_DESCRIPTION", kMain, 1, INT_MAX, " GET_MODULE_DESCRIPTION() --> Bad\n", 1},
    {"GET_ADC_PARS", kMain, 1, INT_MAX, " GET_ADC_PARS() --> Bad\n", 1},
    {"SET_ADC_PARS", kMain, 1, INT_MAX, " SET_ADC_PARS() --> Bad\n", 1},
    {"STOP_ADC", "", 1, INT_MAX, " ADC Thread: STOP_ADC() --> Bad\n", 1},
    {"START_ADC", "", 1, INT_MAX, " ADC Thread: START_ADC() --> Bad\n", 1},
    {"ReadData", "", 1, INT_MAX, " ADC Thread: ReadData() --> Bad\n", 1},
    {"GetLastErrorText", "", 1, INT_MAX, clocktexts::kDone, 0},
    {"ReleaseInstance", "", 1, INT_MAX, " ReleaseInstance() --> Bad\n" + clocktexts::kDone.substr(2), 0},
    {"read_submit_error", "", 1, INT_MAX, " ADC Thread: ReadData() --> Bad\n", 1},
    {"read_error", "", 1, INT_MAX, " ADC Thread: WaitingForRequestCompleted Error!\n", 1},
    {"cancel_error", "", 1, INT_MAX, " ADC Thread: Can't cancel ending input and output (I/O) operations!\n", 1},
    {"GetFileVersionInfoSizeA", "", 1, INT_MAX, " GetFileVersion() --> Bad\n", 1},
    {"GetFileVersionInfoA", "", 1, INT_MAX, " GetFileVersion() --> Bad\n", 1},
    {"VerQueryValueA", "", 1, INT_MAX, " GetFileVersion() --> Bad\n", 1},
    {"LoadLibraryA", "", 1, INT_MAX, " LoadLibrary() --> Bad\n", 1},
    {"GetProcAddress", "", 1, INT_MAX, " LoadLibrary() --> Bad\n", 1},
    {"CreateThread", "", 1, INT_MAX, " ServiceReadThread() --> Bad\n", 1},
    {"CreateEventA", "", 1, INT_MAX, clocktexts::kDone, 0},
    };
    table.insert(table.end(), adapter.begin(), adapter.end());
    return table;
}

// The adapter's calls while it opens the module: a failure is the slot's.
const std::vector<fp::Row> kM610Table = Table({
    {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, kNoSlot, 1},
    {"GET_ADC_PARS", "", 1, INT_MAX, kNoSlot, 1},
    {"SET_ADC_PARS", "", 1, INT_MAX, kNoSlot, 1},
    {"GET_DAC_PARS", "", 1, INT_MAX, kNoSlot, 1},
    {"SET_DAC_PARS", "", 1, INT_MAX, kNoSlot, 1},
});
// The M840's adapter prepares a module whose description it cannot read, or that does not
// pass the check, and then goes on.
const std::vector<fp::Row> kM840Table = Table({
    {"GET_MODULE_DESCRIPTION", "", 1, 1, clocktexts::kDone, 0},
    {"CHECK_MODULE", "", 1, 1, clocktexts::kDone, 0},
    {"GET_ADC_PARS", "", 1, INT_MAX, kNoSlot, 1},
    {"SET_ADC_PARS", "", 1, INT_MAX, kNoSlot, 1},
    {"GET_DAC_PARS", "", 1, INT_MAX, kNoSlot, 1},
    {"SET_DAC_PARS", "", 1, INT_MAX, kNoSlot, 1},
});

}  // namespace

FAILPOINT_TESTS(ClockM610, kM610, kM610Table);
FAILPOINT_TESTS(ClockM840, kM840, kM840Table);
