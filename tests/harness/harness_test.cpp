// The harness runs programs in a fixed environment: the runner's locale, simulator and
// fault-shim settings do not reach them; a run's own variables do, over any inherited one.
// A test program that loads the simulated library itself starts without them too.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// The runner's variables a program must not see, set for the length of one test.
class RunnerEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [name, value] : kVariables) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old != nullptr ? std::string(old) : std::string("\x01")});
            setenv(name, value, 1);
        }
    }
    void TearDown() override {
        for (const auto& [name, old] : saved_) {
            if (old == "\x01") unsetenv(name.c_str());
            else setenv(name.c_str(), old.c_str(), 1);
        }
    }
    static constexpr std::pair<const char*, const char*> kVariables[] = {
        {"LC_ALL", "ru_RU.CP866"}, {"LC_CTYPE", "ru_RU.CP1251"},       {"LANG", "ru_RU.CP1251"},
        {"LANGUAGE", "ru"},        {"E2E_EVENT_FAIL_AT", "1"},         {"E2E_THREAD_FAIL_AT", "1"},
        {"M24SIM_CONFIG", "/nonexistent/sim.toml"}, {"M24SIM_TIMELINE", "/nonexistent/timeline.json"},
    };

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(RunnerEnvironment, StaysOutOfTheProgramsEnvironment) {
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "platform_probe";
    run.args = {"env", "LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE", "E2E_EVENT_FAIL_AT", "E2E_THREAD_FAIL_AT",
                "M24SIM_CONFIG", "M24SIM_TIMELINE"};
    e2e::Result r = box.run(run);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "LC_ALL=C.UTF-8\nLC_CTYPE unset\nLANG unset\nLANGUAGE unset\nE2E_EVENT_FAIL_AT unset\n"
              "E2E_THREAD_FAIL_AT unset\nM24SIM_CONFIG unset\nM24SIM_TIMELINE unset\n");
}

TEST_F(RunnerEnvironment, TheRunsOwnVariablesWin) {
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "platform_probe";
    run.args = {"env", "LC_ALL", "E2E_EVENT_FAIL_AT"};
    run.env = {{"LC_ALL", "ru_RU.CP866"}, {"E2E_EVENT_FAIL_AT", "3"}};
    e2e::Result r = box.run(run);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "LC_ALL=ru_RU.CP866\nE2E_EVENT_FAIL_AT=3\n");
}

// What a program prints in Cyrillic follows the harness's locale, not the runner's: the
// capital letters A and BE of Windows-1251 (C0, C1) become UTF-8 D0 90, D0 91; under the
// run's own CP866 locale they become 80, 81.
TEST_F(RunnerEnvironment, ConsoleTextIsUtf8UnlessTheRunAsksOtherwise) {
    e2e::Sandbox box;
    e2e::Run run;
    run.program = "platform_probe";
    run.args = {"oem"};
    e2e::Result r = box.run(run);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 8), "d090d091") << r.out;
    run.env = {{"LC_ALL", "ru_RU.CP866"}};
    r = box.run(run);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 4), "8081") << r.out;
}

// This test program links the start-up clean-up of the programs that load the simulated
// library in process: started again with the runner's variables set, it sees none of them,
// while others pass (M24_CLEAN_ENVIRONMENT_CHILD marks the second start).
TEST(CleanEnvironment, InProcessTestsStartWithoutTheRunnersVariables) {
    if (std::getenv("M24_CLEAN_ENVIRONMENT_CHILD") != nullptr) {
        for (char** e = environ; *e != nullptr; e++) EXPECT_FALSE(e2e::IsRunnerControlVariable(*e)) << *e;
        EXPECT_STREQ(std::getenv("M24_OTHER"), "kept");
        return;
    }
    std::vector<std::string> envStrings = {"M24_CLEAN_ENVIRONMENT_CHILD=1", "M24_OTHER=kept",
                                           "M24SIM_TIMELINE=/nonexistent/x.json", "M24SIM_TRACE=/nonexistent/t.txt",
                                           "M24SIM_SOMETHING_NEW=1", "E2E_EVENT_FAIL_AT=1"};
    for (char** e = environ; *e != nullptr; e++) envStrings.push_back(*e);
    std::string self = e2e::ReadFile("/proc/self/cmdline");
    self = self.substr(0, self.find('\0'));
    std::string filter = "--gtest_filter=CleanEnvironment.InProcessTestsStartWithoutTheRunnersVariables";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr}, envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second start failed (status " << status << ")";
}

}  // namespace
