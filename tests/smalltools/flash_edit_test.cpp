// flash_edit end to end against the simulated module: argument refusals before any library
// call, the five commands, bytes that persist from one run to the next, writes only while
// flash writing is switched on (also when a write fails), and every failure transcript.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// A run of flash_edit with these arguments and simulator configuration.
e2e::Run FlashEditRun(std::vector<std::string> args, std::string config = "") {
    // Arguments and configuration are taken by value, so a test can pass literals or rows of a
    // const table and the run owns its own copies.
    e2e::Run run;
    run.program = "flash_edit";
    run.args = std::move(args);
    run.config = std::move(config);
    return run;
}

// Comes before everything else the program prints, refusals included, so each expected output
// starts with it.
const std::string kBanner = "** M-610 user flash test **\n\n";
// Expected only when there are no arguments. A known command with something missing gets its own
// message instead.
const std::string kSyntax =
    "Syntax: flash_edit e (erase) | z (zero) | d (dump) | r hex_offset | w hex_offset hex_byte\n";
// Marks the point where the connection is complete. Argument refusals lack this line, and an
// unknown command letter has it, because that letter is rejected only after connecting.
const std::string kConnected = "Connected to M610 (S/N 610A0001, Fosc = 48 MHz).\n";

// The fault stays in force for the whole run, and the extra lines narrow it to certain calls. With
// "value = 1" switching flash writing on fails while switching it off would work; with "value = 0"
// it is the other way round. Each extra line needs its own line end.
std::string Fault(const std::string& op, const std::string& extra = "") {
    return "[[module]]\n" + e2e::LibraryFault(op, "always = true\n" + extra);
}


// The dump of 512 bytes as the program prints it.
std::string Dump(const std::vector<unsigned char>& flash) { return "Flash dump\n----------" + e2e::HexRows(flash) + "\n"; }

// The lines of the trace that concern flash writing, in order.
std::vector<std::string> FlashWriteCalls(const std::vector<std::string>& trace) {
    // Searching backwards from position 0 can match at the start of the line only, so this is a
    // prefix test. Reads of module memory do not match and are left out. The result keeps the
    // trace order, which the tests on the enable, write and disable sequence rely on.
    std::vector<std::string> calls;
    for (const auto& line : trace)
        if (line.rfind("ENABLE_FLASH_WRITE(", 0) == 0 || line.rfind("WRITE_USER_FLASH(", 0) == 0 ||
            line.rfind("WriteModuleMemory(", 0) == 0)
            calls.push_back(line);
    return calls;
}

// ---- Arguments refused before any library call ---------------------------------------

struct Refusal {
    std::vector<std::string> args;
    // What follows the banner.
    std::string message;
};

// The checks run in this order: offset present, offset valid, data byte present, data byte valid.
// The row "w 200 zz" has two mistakes and must report the offset. Only the first letter of the
// command counts, in either case, so "read" behaves like "r".
TEST(FlashEdit, RefusesBadArgumentsBeforeAnyLibraryCall) {
    // Numbers are read as hex, with or without 0x, but a bad offset is reported in decimal: 200
    // becomes 512. Conversion stops at the first character that is not a hex digit, and the
    // leftover text causes the refusal. "1G" is therefore refused as offset 1 although 1 is in
    // range, and "zz" is refused as data 0.
    const Refusal cases[] = {
        {{}, kSyntax},
        {{"r"}, "Missing offset\n"},
        {{"W"}, "Missing offset\n"},
        {{"read"}, "Missing offset\n"},
        {{"r", "200"}, "Invalid flash offset 512 (must be 0..511)\n"},
        {{"r", "0x200"}, "Invalid flash offset 512 (must be 0..511)\n"},
        {{"r", "-1"}, "Invalid flash offset -1 (must be 0..511)\n"},
        {{"r", "1G"}, "Invalid flash offset 1 (must be 0..511)\n"},
        {{"r", "10 "}, "Invalid flash offset 16 (must be 0..511)\n"},
        {{"w", "FFFFF", "1"}, "Invalid flash offset 1048575 (must be 0..511)\n"},
        {{"w", "200", "zz"}, "Invalid flash offset 512 (must be 0..511)\n"},  // offset first
        {{"w", "10"}, "Missing data byte\n"},
        {{"w", "10", "100"}, "Invalid data 100 (must be 0..FF)\n"},
        {{"w", "10", "ABC"}, "Invalid data ABC (must be 0..FF)\n"},
        {{"w", "10", "zz"}, "Invalid data 0 (must be 0..FF)\n"},
        {{"w", "1FF", "1x"}, "Invalid data 1 (must be 0..FF)\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE("[" + e2e::Join(c.args, "][") + "]");
        e2e::Sandbox box;
        e2e::Result r = box.run(FlashEditRun(c.args));
        EXPECT_EQ(r.out, kBanner + c.message);
        EXPECT_EQ(r.exitCode, 0);
        // An empty trace means that not even the library version was asked for. The first trace
        // line is added to the message only when the check fails, which is when the trace has an
        // element to show; front() on an empty vector would be undefined.
        EXPECT_TRUE(r.trace.empty()) << r.trace.front();
    }
}

// Both the offset and the library version are wrong here. The offset message together with an
// empty trace shows which check comes first.
TEST(FlashEdit, ArgumentsAreCheckedBeforeTheLibraryVersion) {
    e2e::Sandbox box;
    e2e::Result r = box.run(FlashEditRun({"r", "200"}, "library_version = \"3.4\"\n"));
    EXPECT_EQ(r.out, kBanner + "Invalid flash offset 512 (must be 0..511)\n");
    EXPECT_TRUE(r.trace.empty());
}

// ---- The commands ---------------------------------------------------------------------

struct Command {
    std::vector<std::string> args;
    std::string output;  // what follows the "Connected to" line
};

// Covers the commands that leave the flash unchanged, including unknown letters. The full word,
// the letter and its capital must act alike, and an unknown command is echoed as its capital first
// letter, so "query" is reported as "Q".
TEST(FlashEdit, CommandsOnAFreshFlash) {
    // The simulated flash starts erased; bytes 0..3 are preset here to show the offsets.
    const std::string config = "[[module]]\nuser_flash = \"11 22 33 44\"\n";
    // The expected image has to agree with the configuration above: the four preset bytes at
    // offsets 0 to 3 and the erased value FF in the other 508.
    std::vector<unsigned char> fresh(512, 0xFF);
    fresh[0] = 0x11, fresh[1] = 0x22, fresh[2] = 0x33, fresh[3] = 0x44;
    // Offsets print with at least two hex digits and grow when needed, giving "00" and "1FF". An
    // empty offset converts to 0 and so reads the preset 11.
    const Command cases[] = {
        {{"d"}, Dump(fresh) + "Done.\n"},
        {{"D"}, Dump(fresh) + "Done.\n"},
        {{"dump"}, Dump(fresh) + "Done.\n"},
        {{"r", "0"}, "Read flash: offset = 00, value = 11\nDone.\n"},
        {{"R", "3"}, "Read flash: offset = 03, value = 44\nDone.\n"},
        {{"r", "0x2"}, "Read flash: offset = 02, value = 33\nDone.\n"},
        {{"r", "1FF"}, "Read flash: offset = 1FF, value = FF\nDone.\n"},
        {{"r", ""}, "Read flash: offset = 00, value = 11\nDone.\n"},
        {{"x"}, "Invalid command \"X\"\n"},
        {{"query", "zz"}, "Invalid command \"Q\"\n"},  // other letters take no arguments
        {{"7"}, "Invalid command \"7\"\n"},
    };
    for (const Command& c : cases) {
        SCOPED_TRACE("[" + e2e::Join(c.args, "][") + "]");
        e2e::Sandbox box;
        e2e::Result r = box.run(FlashEditRun(c.args, config));
        EXPECT_EQ(r.out, kBanner + kConnected + c.output);
        EXPECT_EQ(r.exitCode, 0);
        // None of these commands may even switch flash writing on, let alone write.
        EXPECT_EQ(FlashWriteCalls(r.trace), std::vector<std::string>{});
        // Holds for the unknown letters as well: they are rejected while connected, so that path
        // has to release the interface too.
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace));
    }
}

// User flash offset 0 lies at module address 0x0800, so the highest offset, 0x1FF, is read at
// 0x09FF and offset 0x10 at 0x0810. One byte is read per command, not the whole flash.
TEST(FlashEdit, ReadsTheByteAtItsModuleAddress) {
    e2e::Sandbox box;
    e2e::Result r = box.run(FlashEditRun({"r", "1FF"}));
    EXPECT_EQ(e2e::CountLines(r.trace, "ReadModuleMemory(count=1, address=0x09FF)"), 1u);
    r = box.run(FlashEditRun({"r", "0x10"}));
    EXPECT_EQ(e2e::CountLines(r.trace, "ReadModuleMemory(count=1, address=0x0810)"), 1u);
}

TEST(FlashEdit, WrittenBytesPersistIntoTheNextRun) {
    // The sandbox is shared by all the runs below because it carries the flash contents from one
    // run to the next. A new one between the steps would start again from erased flash.
    e2e::Sandbox box;
    // Filling with 00 first gives a background that differs from the erased state, so a write that
    // was lost or went to the wrong offset shows up in the later dump.
    e2e::Result r = box.run(FlashEditRun({"z"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "User flash filled with 00\nDone.\n");

    r = box.run(FlashEditRun({"w", "1FF", "A5"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "Write flash: offset = 1FF, value = A5\nDone.\n");
    r = box.run(FlashEditRun({"write", "0x10", "0x3c"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "Write flash: offset = 10, value = 3C\nDone.\n");
    // Writes FF over a byte that holds 00, with no erase in between, and the byte must take the
    // new value.
    r = box.run(FlashEditRun({"W", "0", "ff"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "Write flash: offset = 00, value = FF\nDone.\n");

    r = box.run(FlashEditRun({"r", "1FF"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "Read flash: offset = 1FF, value = A5\nDone.\n");
    r = box.run(FlashEditRun({"r", "10"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "Read flash: offset = 10, value = 3C\nDone.\n");

    // The image after the fill and the three single writes. The other 509 bytes must still be 00,
    // which shows that a single write leaves its neighbours alone.
    std::vector<unsigned char> expected(512, 0x00);
    expected[0] = 0xFF, expected[0x10] = 0x3C, expected[0x1FF] = 0xA5;
    r = box.run(FlashEditRun({"d"}));
    EXPECT_EQ(r.out, kBanner + kConnected + Dump(expected) + "Done.\n");

    r = box.run(FlashEditRun({"erase"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "User flash filled with FF\nDone.\n");
    // Dumped in a run of its own, so the erase is checked as stored contents and not only by its
    // message.
    r = box.run(FlashEditRun({"d"}));
    EXPECT_EQ(r.out, kBanner + kConnected + Dump(std::vector<unsigned char>(512, 0xFF)) + "Done.\n");
}

// Every write must sit between switching flash writing on and switching it off again. The filtered
// trace is compared whole, so a write outside the pair, a second write or a missing switch-off
// fails.
TEST(FlashEdit, WritesOnlyWhileFlashWritingIsOn) {
    struct Case {
        std::vector<std::string> args;
        std::string write;  // the trace line of the write itself
    };
    // The two fills go through the call for the whole user flash, while a single byte goes through
    // a memory write at 0x0800 plus the offset. Offset 1FF gives 0x09FF.
    const Case cases[] = {
        {{"e"}, "WRITE_USER_FLASH() = 1"},
        {{"z"}, "WRITE_USER_FLASH() = 1"},
        {{"w", "1FF", "5A"}, "WriteModuleMemory(count=1, address=0x09FF, data=5A) = 1"},
        {{"w", "0", "0"}, "WriteModuleMemory(count=1, address=0x0800, data=00) = 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + e2e::Join(c.args, "][") + "]");
        e2e::Sandbox box;
        e2e::Result r = box.run(FlashEditRun(c.args));
        const std::vector<std::string> expected = {"ENABLE_FLASH_WRITE(enable=1) = 1", c.write,
                                                   "ENABLE_FLASH_WRITE(enable=0) = 1"};
        EXPECT_EQ(FlashWriteCalls(r.trace), expected);
        // Taken from the module's state at the end of the run, so it confirms the effect of the
        // switch-off and not only that the call was made.
        EXPECT_EQ(r.report["flash_write_enabled"], "0");
    }
}

// ---- Failures -------------------------------------------------------------------------

struct Failure {
    const char* what;
    std::vector<std::string> args;
    std::string config;
    std::string output;                        // what follows the banner
    std::vector<std::string> flashWriteCalls;  // the bracket around the write, as traced
};

// The connection's failures are in the table of every program that shares it
// (tests/win32/connection_test.cpp); these are flash_edit's own.
TEST(FlashEdit, ReportsEveryFailure) {
    // The successful forms of the two switches; the rows in which a switch itself fails spell out
    // the line ending in 0.
    const std::string on = "ENABLE_FLASH_WRITE(enable=1) = 1", off = "ENABLE_FLASH_WRITE(enable=0) = 1";
    // Printed before flash writing is switched on, so it appears in each failing single-byte
    // write. The fill message comes after the write and is therefore missing when a fill fails.
    const std::string writeLine = "Write flash: offset = 20, value = 77\n";
    // How far a run gets depends on the step that fails. If switching on fails, nothing is
    // written, no switch-off follows and "Done." is missing. If the write fails, writing is still
    // switched off and "Done." is printed. If switching off fails, the data has been written but
    // the run ends without "Done.".
    const Failure cases[] = {
        {"dump not readable", {"d"}, Fault("READ_USER_FLASH"), kConnected + "Cannot read flash\n", {}},
        {"byte not readable", {"r", "20"}, Fault("ReadModuleMemory"), kConnected + "Cannot read flash\n", {}},
        {"erase: writing not switched on", {"e"}, Fault("ENABLE_FLASH_WRITE", "value = 1\n"),
         kConnected + "Cannot enable flash write\n", {"ENABLE_FLASH_WRITE(enable=1) = 0"}},
        {"write: writing not switched on", {"w", "20", "77"}, Fault("ENABLE_FLASH_WRITE", "value = 1\n"),
         kConnected + writeLine + "Cannot enable flash write\n", {"ENABLE_FLASH_WRITE(enable=1) = 0"}},
        {"zero: the write fails", {"z"}, Fault("WRITE_USER_FLASH"), kConnected + "Cannot write flash\nDone.\n",
         {on, "WRITE_USER_FLASH() = 0", off}},
        {"write: the write fails", {"w", "20", "77"}, Fault("WriteModuleMemory"),
         kConnected + writeLine + "Cannot write flash\nDone.\n",
         {on, "WriteModuleMemory(count=1, address=0x0820, data=77) = 0", off}},
        {"erase: writing not switched off", {"e"}, Fault("ENABLE_FLASH_WRITE", "value = 0\n"),
         kConnected + "User flash filled with FF\nCannot disable flash write\n",
         {on, "WRITE_USER_FLASH() = 1", "ENABLE_FLASH_WRITE(enable=0) = 0"}},
        {"write: writing not switched off", {"w", "20", "77"}, Fault("ENABLE_FLASH_WRITE", "value = 0\n"),
         kConnected + writeLine + "Cannot disable flash write\n",
         {on, "WriteModuleMemory(count=1, address=0x0820, data=77) = 1", "ENABLE_FLASH_WRITE(enable=0) = 0"}},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Sandbox box;
        e2e::Result r = box.run(FlashEditRun(c.args, c.config));
        EXPECT_EQ(r.out, kBanner + c.output);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(FlashWriteCalls(r.trace), c.flashWriteCalls);
        // Whether a release is due is read from the trace, so a row needs no field for it and one
        // that fails before the interface exists would still be judged correctly.
        const bool interfaceCreated = e2e::CountLines(r.trace, "CreateQInstance(\"m610\") = ok") == 1;
        EXPECT_TRUE(e2e::ReleasedOnceLast(r.trace, interfaceCreated));
    }
}

// Stores 12 at offset 20 and then lets a fill and a single write fail on the same flash. The last
// run has no fault and must still read 12, neither the fill's 00 nor the 34 of the second attempt.
TEST(FlashEdit, AFailedWriteLeavesTheFlashAsItWas) {
    e2e::Sandbox box;
    // The result is not checked here; the final read would reveal it if this write had not worked.
    box.run(FlashEditRun({"w", "20", "12"}));
    e2e::Result r = box.run(FlashEditRun({"z"}, Fault("WRITE_USER_FLASH")));
    EXPECT_EQ(r.out, kBanner + kConnected + "Cannot write flash\nDone.\n");
    r = box.run(FlashEditRun({"w", "20", "34"}, Fault("WriteModuleMemory")));
    EXPECT_EQ(r.out, kBanner + kConnected + "Write flash: offset = 20, value = 34\nCannot write flash\nDone.\n");
    r = box.run(FlashEditRun({"r", "20"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "Read flash: offset = 20, value = 12\nDone.\n");
}

// A write that does not reach the disk is the program's own write failure, and the byte
// stays what it was in this run and the next.
TEST(FlashEdit, AWriteThatCannotBeStoredIsAFailedWrite) {
    e2e::Sandbox box;
    box.run(FlashEditRun({"w", "20", "12"}));
    // The name is built from the three-digit slot and the serial number, so it is valid only for
    // the default module in slot 0. Configuring another slot or serial number in this test would
    // mean changing this path.
    const std::string stateFile = box.stateDir + "/slot000-610A0001.state";
    // Taken after the good write and before any failing one, as the reference for the comparison
    // further down.
    const std::string stored = e2e::ReadFile(stateFile);
    const std::string storeFails = "[[module]]\n[[module.fault]]\nop = \"StoreState\"\n";
    e2e::Result r = box.run(FlashEditRun({"w", "20", "34"}, storeFails));
    EXPECT_EQ(r.out, kBanner + kConnected + "Write flash: offset = 20, value = 34\nCannot write flash\nDone.\n");
    // The simulator reports the storage failure on the error stream, while the program's own
    // output shows an ordinary failed write.
    EXPECT_EQ(r.err, "m24sim: Cannot store the module state in " + stateFile +
                         ": Injected failure of StoreState; the change was not made\n");
    // The write call itself must return 0. If it returned 1 the program would print "Done." with
    // no error, although the byte had not been kept.
    EXPECT_EQ(e2e::CountLines(r.trace, "WriteModuleMemory(count=1, address=0x0820, data=34) = 0"), 1u);
    r = box.run(FlashEditRun({"e"}, storeFails));
    EXPECT_EQ(r.out, kBanner + kConnected + "Cannot write flash\nDone.\n");
    // Compares the whole file, so neither failed command may have changed or cut short anything in
    // it, not just the byte at offset 20.
    EXPECT_EQ(e2e::ReadFile(stateFile), stored);
    r = box.run(FlashEditRun({"r", "20"}));
    EXPECT_EQ(r.out, kBanner + kConnected + "Read flash: offset = 20, value = 12\nDone.\n");
}

// ---- Pending keys ---------------------------------------------------------------------

// Every end goes through the exit routine, which takes every key still waiting in the input:
// nothing typed during the run is left for the shell (the connection's failures: in the
// connection table). The keys are more than one read of
// the console layer takes at a time.
TEST(FlashEdit, ConsumesEveryPendingKeyAtEveryEnd) {
    // The rows cover both successful ends and early ones, because each path out of the program has
    // to take the waiting keys. A new way to end the program needs a row here.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string config;
        std::string output;  // what follows the banner
    };
    const Case cases[] = {
        {"dump", {"d"}, "", kConnected + Dump(std::vector<unsigned char>(512, 0xFF)) + "Done.\n"},
        {"write", {"w", "20", "77"}, "", kConnected + "Write flash: offset = 20, value = 77\nDone.\n"},
        {"syntax", {}, "", kSyntax},
        {"bad offset", {"r", "200"}, "", "Invalid flash offset 512 (must be 0..511)\n"},
        {"byte not readable", {"r", "20"}, Fault("ReadModuleMemory"), kConnected + "Cannot read flash\n"},
        {"writing not switched off", {"z"}, Fault("ENABLE_FLASH_WRITE", "value = 0\n"),
         kConnected + "User flash filled with 00\nCannot disable flash write\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Sandbox box;
        const std::string keys = box.path("keys");
        // 705 keys in all: five leading ones, including escape, carriage return and line feed, and
        // then 700 letters. The special keys check that the draining does not stop at a line end
        // or an escape, and the length forces repeated reads.
        const std::string typed = "dq\x1b\r\n" + std::string(700, 'k');
        e2e::WriteFile(keys, typed);
        e2e::Run run = FlashEditRun(c.args, c.config);
        // The file has to be written before the run starts, since it stands in for keys that are
        // already waiting when the program begins.
        run.stdinFile = keys;
        e2e::Result r = box.run(run);
        // The output must be the same as without the keys: the leading "d" and "q" are thrown away
        // and not taken as commands.
        EXPECT_EQ(r.out, kBanner + c.output);
        EXPECT_EQ(r.exitCode, 0);
        // The count must equal the full length; a single read that left the rest behind would give
        // a smaller number. The cast keeps the comparison between signed values.
        EXPECT_EQ(r.stdinConsumed, static_cast<long>(typed.size()));
    }
}

}  // namespace
