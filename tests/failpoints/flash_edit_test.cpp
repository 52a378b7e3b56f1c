// flash_edit: every library call of each command fails in turn. Every end is AbortProgram's
// (status 0), which discards pending keys: the runs are on a terminal. A failed write still
// switches writing off and says "Done."; a failed switch-off says so instead.
#include <gtest/gtest.h>

#include "failpoints.h"

namespace {

fp::Program FlashEdit(std::vector<std::string> args) {
    fp::Program p;
    p.name = "flash_edit";
    p.args = std::move(args);
    p.pty = true;
    return p;
}

// The connection, the same for every command.
std::vector<fp::Row> Table(std::vector<fp::Row> rows) {
    std::vector<fp::Row> table = {
        {"CreateQInstance", "", 1, INT_MAX, "Connection failed: Cannot create module interface.\n", 0},
        {"OpenModule", "", 1, INT_MAX, "Connection failed: M-610 not found.\n", 0},
        {"GetModuleHandle", "", 1, INT_MAX, "GetModuleHandle() failed.\n", 0},
        {"GetModuleName", "", 1, INT_MAX, "GetModuleName() failed.\n", 0},
        {"GET_MODULE_DESCRIPTION", "", 1, INT_MAX, "GET_MODULE_DESCRIPTION() failed.\n", 0},
        {"ReleaseInstance", "", 1, INT_MAX, "Done.\n", 0},
    };
    table.insert(table.end(), rows.begin(), rows.end());
    return table;
}

const fp::Program kWrite = FlashEdit({"w", "10", "AB"});
const std::vector<fp::Row> kWriteTable = Table({
    {"clean", "", 1, INT_MAX, "Write flash: offset = 10, value = AB\nDone.\n", 0},
    {"ENABLE_FLASH_WRITE", "", 1, 1, "Cannot enable flash write\n", 0},
    {"ENABLE_FLASH_WRITE", "", 2, 2, "Cannot disable flash write\n", 0},
    {"WriteModuleMemory", "", 1, INT_MAX, "Cannot write flash\nDone.\n", 0},
});

const fp::Program kErase = FlashEdit({"e"});
const std::vector<fp::Row> kEraseTable = Table({
    {"clean", "", 1, INT_MAX, "User flash filled with FF\nDone.\n", 0},
    {"ENABLE_FLASH_WRITE", "", 1, 1, "Cannot enable flash write\n", 0},
    {"ENABLE_FLASH_WRITE", "", 2, 2, "User flash filled with FF\nCannot disable flash write\n", 0},
    {"WRITE_USER_FLASH", "", 1, INT_MAX, "Cannot write flash\nDone.\n", 0},
});

const fp::Program kDump = FlashEdit({"d"});
const std::vector<fp::Row> kDumpTable = Table({
    {"clean", "", 1, INT_MAX, "Flash dump\n----------\n[0000]", 0},
    {"READ_USER_FLASH", "", 1, INT_MAX, "Cannot read flash\n", 0},
});

const fp::Program kRead = FlashEdit({"r", "1F0"});
const std::vector<fp::Row> kReadTable = Table({
    {"clean", "", 1, INT_MAX, "Read flash: offset = 1F0, value = FF\nDone.\n", 0},
    {"ReadModuleMemory", "", 1, INT_MAX, "Cannot read flash\n", 0},
});

}  // namespace

FAILPOINT_TESTS(FlashEditWrite, kWrite, kWriteTable);
FAILPOINT_TESTS(FlashEditErase, kErase, kEraseTable);
FAILPOINT_TESTS(FlashEditDump, kDump, kDumpTable);
FAILPOINT_TESTS(FlashEditRead, kRead, kReadTable);
