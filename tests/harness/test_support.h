// Checks the test programs share, built on the test framework: the module released once and
// last (or never), and the counting-input recording that proves nothing was lost or repeated.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace e2e {

// The module's interface was released exactly once, as the very last call; with `released`
// false, never (no interface was made).
inline ::testing::AssertionResult ReleasedOnceLast(const std::vector<std::string>& trace, bool released = true) {
    size_t releases = 0;
    for (const std::string& line : trace) releases += line.rfind("ReleaseInstance(", 0) == 0;
    if (releases != (released ? 1u : 0u)) return ::testing::AssertionFailure() << "released " << releases << " times";
    if (released && trace.back().rfind("ReleaseInstance(", 0) != 0)
        return ::testing::AssertionFailure() << "the last call is " << trace.back();
    return ::testing::AssertionSuccess();
}

// A recording of CountingInputs(start1, 1) from the converter's start: sample 2k holds k and
// sample 2k + 1 holds start1 + k (16 bits, wrapping), each once and in order, nothing else.
inline ::testing::AssertionResult IsCounterRecording(const std::string& data, int start1 = 20000) {
    if (data.size() % 2 != 0) return ::testing::AssertionFailure() << "odd size " << data.size();
    const size_t count = data.size() / 2;
    for (size_t i = 0; i < count; i++) {
        const uint16_t value = static_cast<uint16_t>(static_cast<uint8_t>(data[2 * i]) |
                                                     static_cast<uint8_t>(data[2 * i + 1]) << 8);
        const uint16_t expected = static_cast<uint16_t>((i % 2 != 0 ? start1 : 0) + i / 2);
        if (value != expected)
            return ::testing::AssertionFailure()
                   << "sample " << i << " of " << count << " is " << value << ", expected " << expected;
    }
    return ::testing::AssertionSuccess();
}

// The same, for a recording that ended cleanly: not empty, and in whole frames.
inline ::testing::AssertionResult IsCompleteCounterRecording(const std::string& data, int start1 = 20000) {
    if (data.empty() || data.size() % 4 != 0) return ::testing::AssertionFailure() << "size " << data.size();
    return IsCounterRecording(data, start1);
}

}  // namespace e2e
