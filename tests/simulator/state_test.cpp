// The persisted module state: a state file is read whole or not at all (never replaced with
// defaults), every change reaches the disk or fails the call that made it, temporary files
// are created exclusively and cleaned up after killed processes, and the state directory
// outside the user's home must be private.
#include "sim_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace simtest {
namespace {

class StateTest : public SimTest {
protected:
    // The name joins the slot number, three digits wide, and the serial number that the module in
    // slot 0 reports by default.
    std::string StateFile() const { return Path("state/slot000-610A0001.state"); }
    // The library runs inside the test process, so its own temporary file is TmpName(getpid()).
    // Tests use this to put something in its way or to plant leftovers of other processes.
    std::string TmpName(long pid) const { return StateFile() + ".tmp." + std::to_string(pid); }

    // Opens slot 0, writes `value` at flash offset 0x10, releases: a valid state file.
    void StoreByte(BYTE value) {
        IQM610* m = Open();
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // line.
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
        ASSERT_TRUE(m->WriteModuleMemory(&value, 1, ModuleMemory::FlashArea + 0x10)) << LastErrorText();
        Release();
    }

    BYTE FlashByte(IQM610* m, WORD offset) {
        // A failed read returns this 0 and marks the test as failed.
        BYTE b = 0;
        EXPECT_TRUE(m->ReadModuleMemory(&b, 1, ModuleMemory::FlashArea + offset)) << LastErrorText();
        return b;
    }
};

// Binary mode and truncation make the file hold exactly these bytes, which the byte-for-byte
// comparisons rely on.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}


std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// One way to spoil a valid state file. `damage` gets the good text and returns the spoiled one;
// the lambdas capture nothing, so they convert to plain function pointers. `reason` begins with
// the number of the line that is blamed.
struct Damage {
    const char* what;
    std::string (*damage)(const std::string& good);
    const char* reason;  // expected after "<path>:"
};

TEST_F(StateTest, AnUnreadableStateFileIsKeptByteForByteAndItsSlotRefusedWithTheReason) {
    const Damage cases[] = {
        {"truncated in a line", [](const std::string& g) { return g.substr(0, g.find("descriptor=") + 50); },
         "3: descriptor: 39 hex digits, expected 256"},
        {"truncated after a line", [](const std::string& g) { return g.substr(0, g.find("descriptor=")); },
         "2: descriptor missing (the file ends early)"},
        {"a bad digit", [](const std::string& g) { return e2e::ReplaceFirst(g, "ab", "xb"); },
         "2: user_flash: character 0x78 at column 33 is not a hex digit"},
        {"a digit too many", [](const std::string& g) { return e2e::ReplaceFirst(g, "ab", "abc"); }, "2: user_flash: 1025 hex digits, expected 1024"},
        {"an unknown key", [](const std::string& g) { return e2e::ReplaceFirst(g, "descriptor=", "descripter="); },
         "3: unknown key \"descripter\""},
        {"a key twice", [](const std::string& g) { return g + g.substr(g.find("descriptor=")); },
         "5: descriptor given twice (first on line 3)"},
        {"empty", [](const std::string&) { return std::string(); }, "1: empty file"},
        {"another header", [](const std::string& g) { return e2e::ReplaceFirst(g, "m24sim-state 1", "m24sim-state 2"); },
         "1: not a module state file"},
        {"CRLF and a bad digit", [](const std::string& g) { return Crlf(e2e::ReplaceFirst(g, "ab", "aq")); },
         "2: user_flash: character 0x71 at column 34"},
    };
    // Offset 0x10 is byte 16, so 32 digits of untouched flash come before it and "ab" takes
    // columns 33 and 34. Replacing it by "xb" blames column 33, by "aq" column 34.
    StoreByte(0xAB);
    const std::string good = e2e::ReadFile(StateFile());
    // The cases replace the first "ab" of the file, so it has to be the stored byte, written in
    // lower case.
    ASSERT_NE(good.find("user_flash=" + std::string(32, 'f') + "ab"), std::string::npos) << good;
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the good text, so damage does not add up.
        const std::string damaged = c.damage(good);
        WriteBytes(StateFile(), damaged);
        std::string err = OpenRefused();
        // The error text comes from the refused instance, so it is read before Release drops it.
        DWORD code = 0;
        std::string text = LastErrorText(&code);
        EXPECT_EQ(code, 1392u);
        EXPECT_NE(text.find(StateFile() + ":" + c.reason), std::string::npos) << text;
        // rfind with position 0 can match only at the start, so this means "begins with".
        EXPECT_EQ(err.rfind("m24sim: " + StateFile() + ":" + c.reason, 0), 0u) << err;
        EXPECT_NE(err.find("reset_state = true"), std::string::npos) << "says how to recover: " << err;
        // One line break in all: the reason and the advice on recovery share a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Also reading calls and a release leave it alone.
        Release();
        EXPECT_EQ(e2e::ReadFile(StateFile()), damaged);
    }
    // Repaired: the stored byte is back.
    WriteBytes(StateFile(), good);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(FlashByte(m, 0x10), 0xAB);
}

TEST_F(StateTest, WhatStandsInTheStateFilesPlaceIsRefusedAndLeftAlone) {
    // No open has created the directory yet, so the test makes it to have somewhere to plant
    // things.
    ASSERT_EQ(mkdir(Path("state").c_str(), 0700), 0);
    // The target of the symbolic link. Its text is compared after every case, so a write through
    // the link would show.
    WriteBytes(Path("elsewhere"), "not a state file\n");
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& target);
        const char* reason;
    } cases[] = {
        {"a directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         "0: is a directory, not a state file"},
        {"a symbolic link", [](const std::string& p, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); },
         "0: is a symbolic link, not a state file"},
        {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "0: is a FIFO, not a state file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(StateFile(), Path("elsewhere"));
        // Opening a FIFO for reading normally blocks until a writer comes, so a library that
        // opened before checking could hang here instead of failing.
        std::string err = OpenRefused();
        EXPECT_NE(LastErrorText().find(StateFile() + ":" + c.reason), std::string::npos);
        EXPECT_EQ(err.rfind("m24sim: " + StateFile() + ":" + c.reason, 0), 0u) << err;
        Release();
        EXPECT_EQ(e2e::ReadFile(Path("elsewhere")), "not a state file\n");
        // The name must be free for the next case, as mkdir, symlink and mkfifo all fail on an
        // existing one. For the link, rm removes the link and not its target.
        ASSERT_EQ(std::system(("rm -rf '" + StateFile() + "'").c_str()), 0);
    }
}

TEST_F(StateTest, CrlfLineEndsAreContentAndOpeningNeverRewritesTheFile) {
    StoreByte(0xAB);
    const std::string crlf = Crlf(e2e::ReadFile(StateFile()));
    WriteBytes(StateFile(), crlf);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(FlashByte(m, 0x10), 0xAB);
    MODULE_DESCRIPTION d{};
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    EXPECT_STREQ(d.SerialNumber, "610A0001");
    Release();
    // Compared after Release, so a rewrite on closing would be noticed as well as one on opening.
    EXPECT_EQ(e2e::ReadFile(StateFile()), crlf);

    // A fresh module with no state file: opening and reading create none.
    ASSERT_EQ(unlink(StateFile().c_str()), 0);
    m = Open();
    ASSERT_NE(m, nullptr);
    // Untouched flash reads as 0xFF, the same as the "ff" digits in a stored file.
    EXPECT_EQ(FlashByte(m, 0x10), 0xFF);
    Release();
    EXPECT_NE(access(StateFile().c_str(), F_OK), 0);
}

TEST_F(StateTest, AChangeThatCannotBeStoredFailsItsCallAndChangesNothing) {
    StoreByte(0x11);
    const std::string before = e2e::ReadFile(StateFile());
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    // A directory that cannot be removed where the temporary file must go.
    ASSERT_EQ(mkdir(TmpName(getpid()).c_str(), 0700), 0);
    // The file inside is what keeps the directory from being removed, since rmdir refuses one that
    // is not empty.
    WriteBytes(TmpName(getpid()) + "/keep", "x");

    BYTE b = 0x22;
    // The size of the whole user flash: 512 bytes, stored as 1024 hex digits.
    std::vector<BYTE> flash(512, 0x33);
    MODULE_DESCRIPTION d{};
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    // Differs from the stored serial number, so a description changed only in memory would be seen
    // below.
    std::strcpy(d.SerialNumber, "610CHANGED");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(m->WriteModuleMemory(&b, 1, ModuleMemory::FlashArea + 0x10));
    DWORD code = 0;
    std::string text = LastErrorText(&code);
    EXPECT_EQ(code, 29u);
    EXPECT_EQ(text.rfind("Cannot store the module state in " + StateFile() + ": cannot create " + TmpName(getpid()), 0), 0u)
        << text;
    EXPECT_FALSE(m->WRITE_USER_FLASH(flash.data()));
    EXPECT_NE(LastErrorText().find(StateFile()), std::string::npos);
    EXPECT_FALSE(m->WRITE_MODULE_DESCRIPTION(&d));
    EXPECT_NE(LastErrorText().find(StateFile()), std::string::npos);
    std::string err = ::testing::internal::GetCapturedStderr();
    // One line for each of the three refused calls.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_EQ(err.rfind("m24sim: Cannot store the module state in " + StateFile(), 0), 0u) << err;

    // Nothing changed, in the module or on the disk.
    EXPECT_EQ(FlashByte(m, 0x10), 0x11);
    // Offset 0x11 was never written alone, so 0x33 here would mean that the refused
    // WRITE_USER_FLASH had reached the module's memory.
    EXPECT_EQ(FlashByte(m, 0x11), 0xFF);
    ASSERT_TRUE(m->GET_MODULE_DESCRIPTION(&d));
    EXPECT_STREQ(d.SerialNumber, "610A0001");
    EXPECT_EQ(e2e::ReadFile(StateFile()), before);

    // Once the way is free, the same write is stored.
    ASSERT_EQ(std::system(("rm -rf '" + TmpName(getpid()) + "'").c_str()), 0);
    // The same instance still has flash writing enabled, so nothing but the blocked name stood in
    // the way.
    EXPECT_TRUE(m->WriteModuleMemory(&b, 1, ModuleMemory::FlashArea + 0x10)) << LastErrorText();
    Release();
    m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(FlashByte(m, 0x10), 0x22);
}

TEST_F(StateTest, AnInjectedStoreFailureTakesTheSamePath) {
    // The fault hits the second store only. The write of 0x01 is the first, 0x02 the second and
    // 0x03 the third, so opening and ENABLE_FLASH_WRITE must not count as stores.
    Config("[[module]]\n[[module.fault]]\nop = \"StoreState\"\nat = 2\n");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    BYTE b = 0x01;
    EXPECT_TRUE(m->WriteModuleMemory(&b, 1, ModuleMemory::FlashArea));
    b = 0x02;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(m->WriteModuleMemory(&b, 1, ModuleMemory::FlashArea));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(LastErrorText(), "Cannot store the module state in " + StateFile() + ": Injected failure of StoreState");
    EXPECT_EQ(err, "m24sim: Cannot store the module state in " + StateFile() +
                       ": Injected failure of StoreState; the change was not made\n");
    // The module still holds the value of the last store that succeeded, not the refused 0x02.
    EXPECT_EQ(FlashByte(m, 0), 0x01);
    b = 0x03;
    EXPECT_TRUE(m->WriteModuleMemory(&b, 1, ModuleMemory::FlashArea));
    EXPECT_EQ(FlashByte(m, 0), 0x03);
}

TEST_F(StateTest, ALinkAtTheTemporaryNameIsNeverFollowed) {
    StoreByte(0x11);
    WriteBytes(Path("victim"), "precious\n");
    // The next StoreByte runs in this same process and so needs exactly this temporary name.
    ASSERT_EQ(symlink(Path("victim").c_str(), TmpName(getpid()).c_str()), 0);
    StoreByte(0x22);
    EXPECT_EQ(e2e::ReadFile(Path("victim")), "precious\n");
    struct stat st;
    // lstat looks at the name itself, so a link left behind would be found even if its target were
    // gone.
    EXPECT_NE(lstat(TmpName(getpid()).c_str(), &st), 0) << "nothing is left at the temporary name";
    ASSERT_EQ(lstat(StateFile().c_str(), &st), 0);
    // Had the planted link been renamed into place, the state file would now be a link.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(FlashByte(m, 0x10), 0x22);
}

// A process number that belongs to no process: a child that has ended and been reaped.
long GonePid() {
    pid_t child = fork();
    // _exit skips the exit handlers and output buffers copied from the test process, which would
    // otherwise run or be printed twice.
    if (child == 0) _exit(0);
    int status = 0;
    // Until it is reaped, an ended child keeps its process number and still looks like an existing
    // process.
    waitpid(child, &status, 0);
    return child;
}

TEST_F(StateTest, OpeningRemovesTemporaryFilesOfProcessesThatAreGone) {
    StoreByte(0x11);
    const long gone = GonePid();
    // Three names that differ in one point each: a state file's temporary of an ended process, one
    // of the parent, which runs on during the test, and a dead process number behind a name that
    // is no state file's. Only the first may go.
    const std::string left = TmpName(gone), live = TmpName(getppid()), other = Path("state/notes.tmp.") + std::to_string(gone);
    for (const std::string& p : {left, live, other}) WriteBytes(p, "half a state");
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    EXPECT_NE(access(left.c_str(), F_OK), 0) << "left by a killed process";
    EXPECT_EQ(access(live.c_str(), F_OK), 0) << "its process still runs";
    EXPECT_EQ(access(other.c_str(), F_OK), 0) << "not a state file";
    EXPECT_EQ(FlashByte(m, 0x10), 0x11);
}

using e2e::SavedEnvironment;

TEST_F(StateTest, TheStateDirectoryIsPrivateAndTheSharedFallbackMustBeTheUsers) {
    // Must stand before the first change, since it records the values it finds now.
    SavedEnvironment saved({"M24SIM_STATE_DIR", "XDG_STATE_HOME", "HOME", "TMPDIR"});
    // Created 0700.
    IQM610* m = Open();
    ASSERT_NE(m, nullptr);
    Release();
    struct stat st;
    ASSERT_EQ(stat(Path("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // No M24SIM_STATE_DIR, XDG_STATE_HOME or HOME: a directory in TMPDIR.
    unsetenv("M24SIM_STATE_DIR");
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    // With TMPDIR inside the test directory, the fallback is removed by TearDown along with
    // everything else.
    setenv("TMPDIR", dir_.c_str(), 1);
    // The user number is part of the name: user 1000 gets m24sim-1000.
    const std::string fallback = Path("m24sim-" + std::to_string(getuid()));
    m = Open();
    ASSERT_NE(m, nullptr);
    Release();
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The cases run in order on the same fallback directory: the first two loosen its mode and the
    // last replaces it with a link. The link's target has mode 0700, so being a link is the only
    // ground for refusal.
    struct Case {
        const char* what;
        const char* setup;  // shell commands run in the test directory
    } cases[] = {
        {"writable by others", "chmod 0777 m24sim-*"},
        {"writable by the group", "chmod 0770 m24sim-*"},
        {"a link to a directory", "mkdir real && chmod 0700 real && rm -rf m24sim-* && ln -s real m24sim-$(id -u)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.setup).c_str()), 0);
        // The fallback worked a moment ago with mode 0700, so a refusal now comes from what the
        // setup changed.
        std::string err = OpenRefused();
        EXPECT_NE(LastErrorText().find("The state directory " + fallback), std::string::npos);
        EXPECT_EQ(err.rfind("m24sim: The state directory " + fallback, 0), 0u) << err;
        Release();
    }
}

}  // namespace
}  // namespace simtest
