// The library check and the standard connection of the five programs that share it
// (adc_record, sine_out, flash_edit, ttl_speed, desc_dump), each failure row for each
// program: the program's banner, the connection's message, status 0, no module call after
// the failing one but the release, the interface released exactly when one was made, and
// the keys typed meanwhile taken or left as the program's exit routine does. Runs on the
// POSIX build and, under Wine, on the Windows build (where programs read keys from the
// console, not from standard input, so the keys are not checked there).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Program {
    const char* name;
    std::vector<std::string> args;
    std::string banner;
    bool handleAndDescription;  // the connection opens the data handle and reads the description
    bool discardsKeys;          // the exit routine takes every key still waiting
};

const Program kPrograms[] = {
    {"adc_record", {}, "** M-610 ADC test **\n\n", true, false},
    {"sine_out", {"-a0", "1", "-a1", "1", "-single"}, "", true, true},
    {"flash_edit", {"d"}, "** M-610 user flash test **\n\n", true, true},
    {"ttl_speed", {}, "", true, true},
    {"desc_dump", {}, "** M-610 descriptor dump **\n\n", false, false},
};

std::string ModuleFault(const std::string& op) { return "[[module]]\n" + e2e::ModuleFault(op); }

struct Row {
    const char* what;
    std::string config;
    std::string message;
    std::string lastCall;  // the failing call: the last one, or the one before the release
    bool released;
    bool needsHandleAndDescription = false;
};

const Row kRows[] = {
    {"library 3.4", "library_version = \"3.4\"\n[[module]]\n", "Qusbapi.dll version mismatch (found 3.4, need 3.3)\n",
     "GetDllVersion() = 0x00030004", false},
    {"library 3.2", "library_version = \"3.2\"\n[[module]]\n", "Qusbapi.dll version mismatch (found 3.2, need 3.3)\n",
     "GetDllVersion() = 0x00030002", false},
    {"library 4.3", "library_version = \"4.3\"\n[[module]]\n", "Qusbapi.dll version mismatch (found 4.3, need 3.3)\n",
     "GetDllVersion() = 0x00040003", false},
    {"library 0.0", "library_version = \"0.0\"\n[[module]]\n", "Qusbapi.dll version mismatch (found 0.0, need 3.3)\n",
     "GetDllVersion() = 0x00000000", false},
    {"no interface", "[[fault]]\nop = \"CreateQInstance\"\nalways = true\n[[module]]\n",
     "Connection failed: Cannot create module interface.\n", "CreateQInstance(", false},
    {"no module", "module = []\n", "Connection failed: M-610 not found.\n", "OpenModule(slot=126) = 0", true},
    {"no data handle", ModuleFault("GetModuleHandle"), "GetModuleHandle() failed.\n", "GetModuleHandle(", true, true},
    {"no name", ModuleFault("GetModuleName"), "GetModuleName() failed.\n", "GetModuleName(", true},
    {"no description", ModuleFault("GET_MODULE_DESCRIPTION"), "GET_MODULE_DESCRIPTION() failed.\n",
     "GET_MODULE_DESCRIPTION(", true, true},
};

TEST(StandardConnection, EveryFailureRowEndsWithItsMessage) {
    for (const Program& p : kPrograms) {
        for (const Row& c : kRows) {
            if (c.needsHandleAndDescription && !p.handleAndDescription) continue;
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            e2e::Sandbox box;
            const std::string keys = box.path("keys");
            const std::string typed = "aq\x1b\r\n" + std::string(700, 'k');  // more than one read takes
            e2e::WriteFile(keys, typed);
            e2e::Run run;
            run.program = p.name;
            run.args = p.args;
            run.config = c.config;
            run.stdinFile = keys;
            run.timeoutMs = 30000;
            e2e::Result r = box.run(run);
            ASSERT_FALSE(r.timedOut) << r.out;
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, p.banner + c.message);
            EXPECT_EQ(r.err, "");
#ifndef M24_WINE_RUN
            EXPECT_EQ(r.stdinConsumed, p.discardsKeys ? static_cast<long>(typed.size()) : 0L);
#endif
            // The failing call is the last but the release; the module is never closed.
            ASSERT_GE(r.trace.size(), c.released ? 2u : 1u);
            EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace, c.released));
            EXPECT_EQ(e2e::CountLines(r.trace, "CloseModule("), 0u);
            const std::string& failing = r.trace[r.trace.size() - (c.released ? 2 : 1)];
            EXPECT_EQ(failing.rfind(c.lastCall, 0), 0u) << failing;
            if (!c.released) {
                EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule("), 0u);
            }
            if (c.what == std::string("no module")) {
                // Every slot tried once, in order, and nothing asked of any.
                EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule("), 127u);
                EXPECT_EQ(e2e::CountLines(r.trace, "OpenModule(slot=0) = 0"), 1u);
                EXPECT_EQ(e2e::CountLines(r.trace, "GetModuleName("), 0u);
            }
        }
    }
}

}  // namespace
