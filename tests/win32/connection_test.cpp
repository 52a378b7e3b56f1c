// The library check and the standard connection of adc_record and sine_out, each failure
// row: the program's banner, the connection's message, status 0, and the interface
// released exactly when one was made. Runs on the POSIX build and, under Wine, on the
// Windows build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

TEST(StandardConnection, EveryFailureRowEndsWithItsMessage) {
    struct Program {
        const char* name;
        std::vector<std::string> args;
        std::string banner;
    } programs[] = {
        {"adc_record", {}, "** M-610 ADC test **\n\n"},
        {"sine_out", {"-a0", "1", "-a1", "1", "-single"}, ""},
    };
    auto fault = [](const std::string& op) {
        return "[[module]]\n[[module.fault]]\nop = \"" + op + "\"\nalways = true\n";
    };
    struct Case {
        const char* what;
        std::string config;
        std::string message;
        size_t releases;
    } cases[] = {
        {"library 3.4", "library_version = \"3.4\"\n[[module]]\n", "Qusbapi.dll version mismatch (found 3.4, need 3.3)\n",
         0},
        {"library 3.2", "library_version = \"3.2\"\n[[module]]\n", "Qusbapi.dll version mismatch (found 3.2, need 3.3)\n",
         0},
        {"no interface", "[[fault]]\nop = \"CreateQInstance\"\nalways = true\n[[module]]\n",
         "Connection failed: Cannot create module interface.\n", 0},
        {"no module", "module = []\n", "Connection failed: M-610 not found.\n", 1},
        {"no data handle", fault("GetModuleHandle"), "GetModuleHandle() failed.\n", 1},
        {"no name", fault("GetModuleName"), "GetModuleName() failed.\n", 1},
        {"no description", fault("GET_MODULE_DESCRIPTION"), "GET_MODULE_DESCRIPTION() failed.\n", 1},
    };
    for (const Program& p : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            e2e::Sandbox box;
            e2e::Run run;
            run.program = p.name;
            run.args = p.args;
            run.config = c.config;
            run.timeoutMs = 30000;
            e2e::Result r = box.run(run);
            ASSERT_FALSE(r.timedOut) << r.out;
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, p.banner + c.message);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(e2e::CountLines(r.trace, "ReleaseInstance("), c.releases);
            EXPECT_EQ(e2e::CountLines(r.trace, "START_"), 0u);
            EXPECT_EQ(e2e::CountLines(r.trace, "DAC_SAMPLES("), 0u);
        }
    }
}

}  // namespace
