// Where the module's state is kept when M24SIM_STATE_DIR is not set ($XDG_STATE_HOME/m24sim
// when that is an absolute path, else ~/.local/state/m24sim), and the refusal of a state
// directory that cannot be one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

using e2e::SavedEnvironment;

class StateDirTest : public SimTest {};

bool IsPrivateDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

// Writes the first byte of the user flash, which the module keeps in its state directory.
void WriteFirstFlashByte(IQM610* m, BYTE value) {
    BYTE flash[UserFlashSize];
    ASSERT_TRUE(m->READ_USER_FLASH(flash));
    flash[0] = value;
    ASSERT_TRUE(m->ENABLE_FLASH_WRITE(1));
    ASSERT_TRUE(m->WRITE_USER_FLASH(flash));
}

TEST_F(StateDirTest, WithoutItsVariableTheStateGoesToXdgStateHomeElseHome) {
    SavedEnvironment saved({"M24SIM_STATE_DIR", "XDG_STATE_HOME", "HOME"});
    unsetenv("M24SIM_STATE_DIR");
    struct Case {
        const char* xdg;  // XDG_STATE_HOME (null: unset), relative to the test folder when it does not start with '/'
        std::string expected;
    } cases[] = {
        {"/xdg", Path("xdg/m24sim")},
        // A relative XDG_STATE_HOME is to be ignored: the home folder's default then.
        {"xdg-relative", Path("home/.local/state/m24sim")},
        {nullptr, Path("home/.local/state/m24sim")},
    };
    setenv("HOME", Path("home").c_str(), 1);
    BYTE value = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (c.xdg == nullptr) {
            unsetenv("XDG_STATE_HOME");
        } else {
            setenv("XDG_STATE_HOME", c.xdg[0] == '/' ? (dir_ + c.xdg).c_str() : c.xdg, 1);
        }
        std::string cmd = "rm -rf '" + Path("xdg") + "' '" + Path("home") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        IQM610* m = Open();
        ASSERT_NE(m, nullptr);
        WriteFirstFlashByte(m, ++value);
        Release();
        EXPECT_TRUE(IsPrivateDirectory(c.expected));
        // The next instance finds the flash where the first one left it.
        m = Open();
        ASSERT_NE(m, nullptr);
        BYTE flash[UserFlashSize];
        ASSERT_TRUE(m->READ_USER_FLASH(flash));
        EXPECT_EQ(flash[0], value);
        Release();
        // Nothing went to the other places.
        EXPECT_EQ(access(Path("xdg-relative").c_str(), F_OK), -1);
        EXPECT_EQ(access(Path("state").c_str(), F_OK), -1);
    }
}

// A state directory that names something other than a directory, or lies under a file,
// refuses the slot with one line naming it and the reason.
TEST_F(StateDirTest, AStateDirectoryThatCannotBeOneRefusesTheSlot) {
    SavedEnvironment saved({"M24SIM_STATE_DIR"});
    { std::ofstream(Path("file")) << "x\n"; }
    const std::string socketPath = Path("socket");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    socketPath.copy(addr.sun_path, socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::pair<std::string, std::string> cases[] = {
        {Path("file"), "Cannot use the state directory " + Path("file") + ": it is a file, not a directory"},
        {socketPath, "Cannot use the state directory " + socketPath + ": it is not a regular file"},
        {Path("file/state"), "Cannot create the state directory " + Path("file/state") + ": "},
    };
    for (const auto& [dir, reason] : cases) {
        SCOPED_TRACE(dir);
        setenv("M24SIM_STATE_DIR", dir.c_str(), 1);
        std::string err = OpenRefused();
        EXPECT_EQ(err.rfind("m24sim: " + reason, 0), 0u) << err;
        EXPECT_NE(err.find("; slot 0 not opened\n"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        DWORD code = 0;
        EXPECT_EQ(LastErrorText(&code).rfind(reason, 0), 0u);
        EXPECT_EQ(code, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        Release();
    }
    close(sock);
}

}  // namespace
}  // namespace simtest
