// Where the Windows build behaves differently from the POSIX build, run under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "wav_bytes.h"

namespace {

// m610-wav-player's module search, as on POSIX, up to the first write to the DAC, which the
// Windows simulated library refuses (it has no streaming).
TEST(WindowsPlayer, SearchSkipsOldFirmwareAndModulesWithoutDacThenLoads) {
    e2e::Sandbox box;
    const std::string wav = box.path("short.wav");
    e2e::WriteFile(wav, wavbytes::SmallFile(4410));
    e2e::Run run;
    run.program = "m610-wav-player";
    run.args = {wav};
    run.config = "[[module]]\nslot = 0\nserial = \"OLD39\"\nfirmware = \"3.9\"\n"
                 "[[module]]\nslot = 1\nserial = \"NODAC\"\ndac = false\n"
                 "[[module]]\nslot = 2\nserial = \"GOOD310\"\nfirmware = \"3.10\"\n";
    e2e::Result r = box.run(run);
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(std::string::npos,
              r.out.find("Found M24-610 S/N OLD39 in slot 0\nFirmware version 3.09\n"
                         "Unsupported firmware version (need 3.10+), device skipped.\n"
                         "Found M24-610 S/N NODAC in slot 1\nFirmware version 3.10\n"
                         "Found M24-610 S/N GOOD310 in slot 2\nFirmware version 3.10\n"
                         "Loading " + wav + "... Ok, 19996 bytes\n"))
        << r.out;
    EXPECT_EQ(0u, r.err.rfind("DAC not installed, cannot use this device.\nWriteFile() failed on device", 0)) << r.err;
    EXPECT_EQ(4, r.exitCode);
    EXPECT_EQ(3u, e2e::CountLines(r.trace, "OpenModule("));
    EXPECT_EQ(1u, e2e::CountLines(r.trace, "ReleaseInstance("));
}

// M24_Clock's start-up up to its Escape prompt: the version banner read from its own
// version resource, the module discovery through the base interface, the firmware line.
// The Windows simulated library refuses the acquisition's ReadData (it has no streaming),
// so the acquisition thread ends the run with its error instead of Escape.
TEST(WindowsClock, StartsUpAndFindsTheModuleUpToAcquisition) {
    const std::string banner =
        "*****************************************************************\n"
        "* M24_Clock (версия 1.4)                                        *\n";
    struct Case {
        std::string modules;
        unsigned slot;
        std::string firmwareLine;
    } cases[] = {
        {"[[module]]\nslot = 5\nmodel = \"M610\"\nrevision = \"B\"\nfirmware_text = \"v3.10\"\n", 5,
         "   Версия микропрограммы '3.10'\n"},
        {"[[module]]\nslot = 9\nmodel = \"M840\"\nrevision = \"H\"\nfirmware_text = \"2.07\"\n", 9,
         "   Версия микропрограммы '2.07'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        e2e::Sandbox box;
        e2e::Run run;
        run.program = "M24_Clock";
        run.config = "library_version = \"3.4\"\n" + c.modules;
        run.timeoutMs = 30000;
        e2e::Result r = box.run(run);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find(banner), 0u) << r.out;
        EXPECT_NE(r.out.find(c.firmwareLine), std::string::npos) << r.out;
        const size_t prompt = r.out.find(" Для выхода из программы нажмите клавишу 'ESCAPE' ...\n");
        EXPECT_NE(prompt, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" ADC Thread: ReadData() --> Bad\n", prompt), std::string::npos) << r.out;
        EXPECT_EQ(e2e::CountLines(r.trace, "Qusbbase::OpenModule("), c.slot + 1);
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule(slot=" + std::to_string(c.slot) + ") = 1"), 1u);
    }
}

}  // namespace
