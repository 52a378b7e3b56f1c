/*
 * Gives each test a temporary directory and steers the simulated device library through
 * environment variables that point into it. SetUp must run before any path is used; Config then
 * writes the module description, which has to happen before a module is opened. Open records its
 * handles and Close blanks them, so TearDown closes just what a test left open. ReportValue reads
 * the state that the simulator leaves once a module is released.
 */
#include "libm24_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_util.h"

namespace m24test {

void LibTest::SetUp() {
    dir_ = e2e::MakeTempDir("libm24-test");
    setenv("M24SIM_STATE_DIR", Path("state").c_str(), 1);
    setenv("M24SIM_REPORT", Path("report.txt").c_str(), 1);
    // A configuration or trace setting inherited from the shell would otherwise change the test.
    unsetenv("M24SIM_CONFIG");
    unsetenv("M24SIM_TRACE");
}

void LibTest::TearDown() {
    // Modules are closed while the variables and the directory still exist, as their release
    // writes the report there.
    for (m24_module* m : opened_)
        if (m != nullptr) m24_close(m);
    opened_.clear();
    unsetenv("M24SIM_CONFIG");
    unsetenv("M24SIM_REPORT");
    unsetenv("M24SIM_STATE_DIR");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (!dir_.empty() && std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
}

void LibTest::Config(const std::string& toml, const std::string& version) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::ofstream out(Path("sim.toml"));
    out << "# " << info->test_suite_name() << "." << info->name() << "\nlibrary_version = \"" << version << "\"\n"
        << toml;
    out.close();
    setenv("M24SIM_CONFIG", Path("sim.toml").c_str(), 1);
}

m24_module* LibTest::Open(int slot) {
    m24_module* m = nullptr;
    EXPECT_EQ(m24_open(&m, slot), M24_OK);
    if (m != nullptr) opened_.push_back(m);
    return m;
}

void LibTest::Close(m24_module*& m) {
    // The entry is blanked, not erased, so TearDown skips it and the handle is not closed twice.
    for (m24_module*& o : opened_)
        if (o == m) o = nullptr;
    EXPECT_EQ(m24_close(m), M24_OK);
    m = nullptr;
}

std::string LibTest::LastError(m24_module* m, unsigned long* code) {
    char text[400];
    unsigned long c = 0;
    EXPECT_EQ(m24_last_error(m, text, sizeof text, &c), M24_OK);
    if (code != nullptr) *code = c;
    return text;
}

std::string LibTest::ReportValue(const std::string& key) {
    std::string text = e2e::ReadFile(Path("report.txt"));
    size_t at = text.find(key + "=");
    while (at != std::string::npos && at != 0 && text[at - 1] != '\n') at = text.find(key + "=", at + 1);
    if (at == std::string::npos) return "(missing)";
    size_t end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

std::string Module(int slot, const std::string& model, const std::string& extra) {
    return "[[module]]\nslot = " + std::to_string(slot) + "\nmodel = \"" + model + "\"\n" + extra;
}

std::string CountingInputs(int count) {
    std::string s;
    for (int k = 0; k < count; k++)
        s += "[[module.input]]\nchannel = " + std::to_string(k) + "\nkind = \"counter\"\nstart = " +
             std::to_string(1000 * k) + "\n";
    return s;
}

void StartCounting(m24_module* m, unsigned channels, double frameRate, unsigned blockFrames) {
    m24_adc_config c = {};
    c.channel_count = channels;
    for (unsigned i = 0; i < channels; i++) c.channels[i] = i;
    c.frame_rate = frameRate;
    c.block_frames = blockFrames;
    double actual = 0;
    ASSERT_EQ(m24_adc_configure(m, &c, &actual), M24_OK);
    // The module may only offer nearby rates; at 50000 a deviation of 50 is accepted.
    ASSERT_NEAR(actual, frameRate, frameRate * 1e-3);
    ASSERT_EQ(m24_adc_start(m), M24_OK);
}

}  // namespace m24test
