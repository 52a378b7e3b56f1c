// m610-wav-player: every call fails in turn, for a file played to its end (0.8 s: two write
// requests) and for one stopped with Escape once it plays. Its statuses: 2 the file, 3 no
// usable module, 4 any later failure, 0 played, stopped, or the module's state unreadable
// while playing.
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

fp::Program Player(const std::string& key) {
    fp::Program p;
    p.name = "m610-wav-player";
    p.args = {"tone.wav"};
    p.pty = true;
    // Each run has a new sandbox, so the file is written again every time, under the name passed
    // as the argument. Its 40000 frames at 50000 per second take 44 + 160000 = 160044 bytes.
    p.prepare = [](e2e::Sandbox& box) { e2e::WriteFile(box.workDir + "/tone.wav", fp::StereoWav(50000, 40000)); };
    // Without a key nothing interrupts playing, and the run lasts at least as long as the sound.
    if (!key.empty()) p.keys = {{"Press [Esc] to abort playing.\n", 200, key}};
    return p;
}

const fp::Program kToTheEnd = Player("");
const fp::Program kEscape = Player("\x1b");

// Here end is the text of the undisturbed run. Rows that repeat it with status 0 are failures the
// player must get past with its usual ending: STOP_DAC once the DAC was started, cancel_error,
// CloseModule and ReleaseInstance. The STOP_DAC row with "!START_DAC" must stay first, because the
// general one below it would also match a failure before the start and expect status 0 instead of
// 4.
std::vector<fp::Row> Table(const std::string& end) {
    return {
        {"clean", "", 1, INT_MAX, end, 0},
        {"GetFileAttributesA", "", 1, INT_MAX, "File tone.wav does not exist\n", 2},
        {"CreateQInstance", "", 1, INT_MAX, "Cannot find M24-610\n", 3},
        {"OpenModule", "", 1, INT_MAX, "Cannot find M24-610\n", 3},
        {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "Error opening device in slot 0\nCannot find M24-610\n", 3},
        {"ReadModuleMemory@0x1080", "", 1, INT_MAX, "Cannot read version info\nCannot find M24-610\n", 3},
        {"ReadModuleMemory@0x0DAC", "", 1, INT_MAX, "Cannot query DAC presence\nCannot find M24-610\n", 3},
        {"GetModuleHandle", "", 1, INT_MAX, "Cannot get module handle\n", 4},
        {"STOP_DAC", "!START_DAC", 1, INT_MAX, "Cannot stop DAC before init\n", 4},
        {"STOP_DAC", "", 1, INT_MAX, end, 0},
        {"_open", "", 1, INT_MAX, "File loading error: File not found\n", 4},
        {"_fstati64", "", 1, INT_MAX, "File loading error: File not found\n", 4},
        {"_read", "", 1, INT_MAX, "File loading error: File read error\n", 4},
        {"_lseeki64", "", 1, INT_MAX, "File loading error: File read error\n", 4},
        {"WriteModuleMemory@0x0160", "", 1, INT_MAX, "Cannot set DAC parameters\n", 4},
        {"START_DAC", "", 1, INT_MAX, "Cannot start DAC\n", 4},
        {"CreateEventA", "", 1, INT_MAX, "CreateEventA() failed (error 8)\n", 4},
        {"write_submit_error", "", 1, INT_MAX, "WriteFile() failed on device (error 31)\n", 4},
        {"write_error", "", 1, INT_MAX, "Async I/O failed on device (error 31)\n", 4},
        {"ReadModuleMemory@0x10C0", "", 1, INT_MAX, "Error reading device state\n", 0},
        {"cancel_error", "", 1, INT_MAX, end, 0},
        {"CloseModule", "", 1, INT_MAX, end, 0},
        {"ReleaseInstance", "", 1, INT_MAX, end, 0},
    };
}

// The message is searched for as a substring, so leaving out the newline after "Done." accepts the
// text with or without one.
const std::vector<fp::Row> kToTheEndTable = Table("\nDone.");
const std::vector<fp::Row> kEscapeTable = Table("\nAborted.\n");

}  // namespace

FAILPOINT_TESTS(WavPlayerToTheEnd, kToTheEnd, kToTheEndTable);
FAILPOINT_TESTS(WavPlayerEscape, kEscape, kEscapeTable);
