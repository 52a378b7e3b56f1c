// The M610 programs with an M840 in the first slot: its slot does not open through the M610
// interface, so each program passes over it to the M610 behind it, and with the M840 alone
// each one says that no M610 was found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Program {
    const char* name;
    std::vector<std::string> args;
    std::string key;         // typed once this text is out (the program waits for a key), or ""
    std::string connected;   // printed once the M610 in slot 1 is in use
    std::string notFound;    // what the program ends with when no M610 answers
    const char* notFoundOn;  // "out" or "err"
    int notFoundStatus;
};

const char* const kM840 = "[[module]]\nslot = 0\nmodel = \"M840\"\n";
const char* const kM610 = "[[module]]\nslot = 1\nserial = \"610B0002\"\n";

std::vector<Program> Programs(const std::string& wav) {
    return {
        {"desc_dump", {}, "", "Connected to M610.\n", "** M-610 descriptor dump **\n\nConnection failed: M-610 not found.\n",
         "out", 0},
        {"dac_level", {"-n", "100", "-100"}, "", "Connected to M610 (serial number 610B0002).\n",
         "M24-610-MD DAC Test\n-------------------\nERROR: M-610 not found.\n", "out", 0},
        {"flash_edit", {"d"}, "", "Connected to M610 (S/N 610B0002, Fosc = 48 MHz).\n",
         "** M-610 user flash test **\n\nConnection failed: M-610 not found.\n", "out", 0},
        {"ttl_speed", {}, "press any key to exit...\n", "Connected to M610 (S/N 610B0002, Fosc = 48 MHz).\n",
         "Connection failed: M-610 not found.\n", "out", 0},
        {"sine_out", {"-a0", "1", "-a1", "1", "-single"}, "", "Connected to M610 (S/N 610B0002).\n",
         "Connection failed: M-610 not found.\n", "out", 0},
        {"adc_record", {}, "[Esc] - exit\n", "Connected to M610 (S/N 610B0002, Fosc = 48 MHz).\n",
         "** M-610 ADC test **\n\nConnection failed: M-610 not found.\n", "out", 0},
        {"repeater", {}, "Press any key to exit...\n", "Connected to M610 (S/N 610B0002, Fosc = 48 MHz).\n",
         "Connection failed: M24-610 not found.\n", "err", 3},
        {"edge_detect", {}, "Press any key to exit...\n", "Connected to M610 (S/N 610B0002, Fosc = 48 MHz).\n",
         "Connection failed: M24-610 not found.\n", "err", 3},
        {"m610-wav-player", {wav}, "", "Found M24-610 S/N 610B0002 in slot 1\n", "Cannot find M24-610\n", "err", 3},
    };
}

e2e::Run ProgramRun(const Program& p, const std::string& config) {
    e2e::Run run;
    run.program = p.name;
    run.args = p.args;
    run.config = config;
    if (!p.key.empty()) run.keys = {{p.key, 0, "\x1b"}};
    run.timeoutMs = 30000;
    return run;
}

TEST(M840AheadOfM610, EachProgramUsesTheM610BehindIt) {
    e2e::Sandbox wavBox;
    const std::string wav = wavBox.path("short.wav");
    e2e::WriteFile(wav, e2e::SilentWav(1000));
    for (const Program& p : Programs(wav)) {
        SCOPED_TRACE(p.name);
        e2e::Sandbox box;
        e2e::Result r = box.run(ProgramRun(p, std::string(kM840) + kM610));
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(p.connected), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
        // Slot 0 was tried and refused; slot 1 opened; no slot after it was tried.
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule(slot=0) = 0"), 1u);
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule(slot=1) = 1"), 1u);
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule("), 2u);
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
    }
}

TEST(M840AheadOfM610, AnM840AloneIsNoM610) {
    e2e::Sandbox wavBox;
    const std::string wav = wavBox.path("short.wav");
    e2e::WriteFile(wav, e2e::SilentWav(1000));
    for (const Program& p : Programs(wav)) {
        SCOPED_TRACE(p.name);
        e2e::Sandbox box;
        e2e::Result r = box.run(ProgramRun(p, kM840));
        ASSERT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.exitCode, p.notFoundStatus);
        const std::string& shown = std::string(p.notFoundOn) == "out" ? r.out : r.err;
        EXPECT_EQ(shown, p.notFound) << "out: " << r.out << "err: " << r.err;
        // Every slot was tried through the M610 interface, none opened, and no module
        // operation followed.
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule("), 127u);
        EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule(slot=0) = 0"), 1u);
        EXPECT_EQ(e2e::CountLines(r.trace, "GetModuleHandle("), 0u);
    }
}

}  // namespace
