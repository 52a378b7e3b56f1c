// desc_dump end to end: the dump itself, the connection frame's failures and its edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"

using e2e::CountLines;
using e2e::Result;
using e2e::Sandbox;

namespace {

const char kBanner[] = "** M-610 descriptor dump **\n\n";

// A descriptor with every kind of byte: a line of 00, a line of FF, then a recognisable ramp.
int DescriptorByte(int i) { return i < 16 ? 0x00 : i < 32 ? 0xFF : (i * 7 + 3) & 0xFF; }

std::string DescriptorConfig() {
    std::string bytes;
    for (int i = 0; i < 128; i++) bytes += (i ? ", " : "") + std::to_string(DescriptorByte(i));
    return "[[module]]\nslot = 0\nreset_state = true\ndescriptor = [" + bytes + "]\n";
}

std::string ExpectedDump() {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 128; i++) bytes.push_back(static_cast<unsigned char>(DescriptorByte(i)));
    return "Descriptor dump\n---------------" + e2e::HexRows(bytes) + "\n";
}

Result RunDescDump(Sandbox& box, const std::string& config) {
    e2e::Run run;
    run.program = "desc_dump";
    run.config = config;
    run.timeoutMs = 30000;
    return box.run(run);
}

// The module's interface is released exactly once, as the last call.
void ExpectReleasedLast(const Result& r) {
    ASSERT_FALSE(r.trace.empty());
    EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
    EXPECT_EQ(CountLines(r.trace, "CloseModule("), 0u);
}

TEST(DescDump, DumpsTheWholeAreaAndEndsWithDone) {
    Sandbox box;
    Result r = RunDescDump(box, DescriptorConfig());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "Connected to M610.\n" + ExpectedDump() + "Done.\n");
    EXPECT_EQ(r.err, "");
    // Neither the data handle nor the description is touched.
    EXPECT_EQ(CountLines(r.trace, "GetModuleHandle("), 0u);
    EXPECT_EQ(CountLines(r.trace, "GET_MODULE_DESCRIPTION("), 0u);
    EXPECT_EQ(CountLines(r.trace, "ReadModuleMemory(count=128, address=0x2780) = 1"), 1u);
    ExpectReleasedLast(r);
}

TEST(DescDump, RunsAgainstTheDefaultModule) {
    Sandbox box;
    Result r = RunDescDump(box, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Connected to M610.\nDescriptor dump\n---------------\n[0000]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n[0070]"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "\nDone.\n");
}

TEST(DescDump, FindsAModuleThatAnswersOnlyInTheLastSlot) {
    Sandbox box;
    Result r = RunDescDump(box, "[[module]]\nslot = 126\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Connected to M610.\n"), std::string::npos) << r.out;
    EXPECT_EQ(CountLines(r.trace, "OpenModule("), 127u);
    EXPECT_EQ(CountLines(r.trace, "OpenModule(slot=126) = 1"), 1u);
    ExpectReleasedLast(r);
}

// The connection's failures, the library check among them, are in the table of every
// program that shares the connection (tests/win32/connection_test.cpp); this is desc_dump's own.
TEST(DescDump, AnUnreadableAreaEndsWithItsMessageAndNoDump) {
    Sandbox box;
    Result r = RunDescDump(box, "[[module]]\nslot = 0\n[[module.fault]]\nop = \"ReadModuleMemory\"\naddress = 0x2780\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "Connected to M610.\nCannot read flash\n");
    ExpectReleasedLast(r);
    EXPECT_EQ(r.trace[r.trace.size() - 2].rfind("ReadModuleMemory(count=128, address=0x2780) = 0", 0), 0u)
        << r.trace[r.trace.size() - 2];
}

// A state file that cannot be read is never replaced, not even by a program that only reads:
// the slot does not open, the library says why on standard error, and once the file is
// repaired the stored bytes are all there.
TEST(DescDump, ADamagedStateFileIsLeftAsItIsAndExplained) {
    Sandbox box;
    const std::string stateFile = box.stateDir + "/slot000-610A0001.state";
    Result r = RunDescDump(box, "[[module]]\nslot = 0\ndescriptor = [1, 2, 3]\n");
    ASSERT_NE(r.out.find("[0000] 01 02 03 00"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::ReadFile(stateFile), "") << "opening changes no state, so writes no state file";
    // reset_state stores the configured values; the file then goes through a Windows editor.
    RunDescDump(box, "[[module]]\nslot = 0\nreset_state = true\ndescriptor = [10, 11]\n");
    std::string good;
    for (char c : e2e::ReadFile(stateFile)) good += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_NE(good.find("\r\ndescriptor=0a0b00"), std::string::npos) << good.substr(0, 40);
    const std::string config = "[[module]]\nslot = 0\ndescriptor = [1, 2, 3]\n";
    const std::string damaged = good.substr(0, good.size() - 100);
    e2e::WriteFile(stateFile, damaged);
    r = RunDescDump(box, config);
    EXPECT_EQ(r.out, std::string(kBanner) + "Connection failed: M-610 not found.\n");
    EXPECT_EQ(r.err.rfind("m24sim: " + stateFile + ":4: description: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("left untouched"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::ReadFile(stateFile), damaged);

    e2e::WriteFile(stateFile, good);
    r = RunDescDump(box, config);
    EXPECT_NE(r.out.find("[0000] 0A 0B 00 00"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::ReadFile(stateFile), good);
}

// desc_dump does not discard keystrokes: keys typed while it runs are still there after it.
TEST(DescDump, LeavesPendingKeysPending) {
    Sandbox box;
    const std::string keys = box.path("keys");
    e2e::WriteFile(keys, "abc\x1b");
    e2e::Run run;
    run.program = "desc_dump";
    run.config = DescriptorConfig();
    run.stdinFile = keys;
    Result r = box.run(run);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Done.\n"), std::string::npos);
    EXPECT_EQ(r.stdinConsumed, 0);
}

}  // namespace
