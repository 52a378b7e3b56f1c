// Tests of libm24 against the simulated device library: a private state directory, a
// configuration written per test, and helpers for the simulated module's files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "m24/m24.h"

namespace m24test {

class LibTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes the configuration, prefixed with the library version the adapters take and the
    // test's name (so that every test has its own fault counters), and points M24SIM_CONFIG
    // at it.
    void Config(const std::string& toml, const std::string& version = "3.4");
    // m24_open of the slot; fails the test when it fails. Closed at the end of the test.
    m24_module* Open(int slot = M24_ANY_SLOT);
    void Close(m24_module*& m);
    std::string LastError(m24_module* m, unsigned long* code = nullptr);
    // The final-state report (M24SIM_REPORT) as key -> value, "(missing)" when absent.
    std::string ReportValue(const std::string& key);

    std::string dir_;
    std::vector<m24_module*> opened_;
};

// A module table for the configuration: slot, model and extra lines.
std::string Module(int slot, const std::string& model, const std::string& extra = "");
// Inputs `first` and `first+1`... counting from `start` (input k from start + 1000 k).
std::string CountingInputs(int count);

// Configures and starts a stream of `channels` counting inputs 0.. at `frameRate`.
void StartCounting(m24_module* m, unsigned channels, double frameRate, unsigned blockFrames = 0);

// The value a counting input k gives at scan n.
inline int16_t Counted(unsigned input, int64_t scan) {
    return static_cast<int16_t>(static_cast<uint16_t>(1000 * input + scan));
}

}  // namespace m24test
