// A file handle's position: SetFilePointer from each origin, with and without the high half
// of the distance, its refusals, and SetEndOfFile shortening or extending a file at it. This
// is how a writer takes back the part of a write that a full disk cut short.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform_test.h"
#include "winapi.h"

namespace {

using m24test::TempDir;

off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

HANDLE CreateWithBytes(const std::string& path, const std::string& data) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    DWORD n = 0;
    if (h != INVALID_HANDLE_VALUE && (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) ||
                                      n != data.size())) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

std::string Contents(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
    std::string out(4096, '\0');
    DWORD n = 0;
    if (!ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr)) n = 0;
    CloseHandle(h);
    out.resize(n);
    return out;
}

struct Move {
    LONG distance;
    bool withHigh;
    LONG high;        // with withHigh: the high half given
    DWORD method;
    DWORD position;   // expected low half of the new position
    LONG highAfter;   // with withHigh: the high half returned
};

// Each move from a position of 10 in a file of 16 bytes; the next write lands there.
TEST(FilePosition, MovesFromEachOriginAndTheNextWriteLandsThere) {
    const Move moves[] = {
        {3, false, 0, FILE_BEGIN, 3, 0},
        {-4, false, 0, FILE_CURRENT, 6, 0},
        {2, false, 0, FILE_CURRENT, 12, 0},
        {-1, false, 0, FILE_END, 15, 0},
        {0, false, 0, FILE_END, 16, 0},
        // A 64-bit distance of -2: the high half carries the sign.
        {-2, true, -1, FILE_CURRENT, 8, 0},
        {5, true, 0, FILE_BEGIN, 5, 0},
    };
    TempDir dir;
    for (const Move& m : moves) {
        const std::string path = dir / "moves.bin";
        HANDLE h = CreateWithBytes(path, "abcdefghijklmnop");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 10u);
        LONG high = m.high;
        SetLastError(ERROR_INVALID_FUNCTION);
        const DWORD at = SetFilePointer(h, m.distance, m.withHigh ? &high : nullptr, m.method);
        EXPECT_EQ(at, m.position) << m.distance << " from " << m.method;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        if (m.withHigh) {
            EXPECT_EQ(high, m.highAfter);
        }
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, "#", 1, &n, nullptr));
        CloseHandle(h);
        std::string expected = "abcdefghijklmnop";
        if (m.position < expected.size()) {
            expected[m.position] = '#';
        } else {
            expected += '#';
        }
        EXPECT_EQ(Contents(path), expected) << m.distance << " from " << m.method;
    }
}

// Past 4 GiB the low half wraps and the high half says how far: nothing is written, the
// file only grows when it is made to end there.
TEST(FilePosition, PositionsPastFourGibibytesComeBackInTwoHalves) {
    TempDir dir;
    const std::string path = dir / "sparse.bin";
    HANDLE h = CreateWithBytes(path, "");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 0x10, &high, FILE_BEGIN), 0x10u);
    EXPECT_EQ(high, 1);
    high = 0;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 0x10u);
    EXPECT_EQ(high, 1);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(SizeOf(path), (off_t{1} << 32) + 0x10);
    CloseHandle(h);
}

// SetEndOfFile cuts the file at the position (what was written past it goes) or extends it
// with zeros; the position stays where it was.
TEST(FilePosition, EndOfFileAtThePositionShortensOrExtends) {
    TempDir dir;
    const std::string path = dir / "end.bin";
    HANDLE h = CreateWithBytes(path, "0123456789");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A write cut short inside a four-byte frame is taken back to its last whole frame.
    ASSERT_EQ(SetFilePointer(h, -2, nullptr, FILE_CURRENT), 8u);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(Contents(path), "01234567");
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 8u);
    ASSERT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(Contents(path), std::string("01234567\0\0\0\0", 12));
    CloseHandle(h);
}

// Refusals leave the position as it was: a move before the start, an unknown origin, a
// handle that is no open file.
TEST(FilePosition, RefusalsLeaveThePositionAlone) {
    TempDir dir;
    const std::string path = dir / "refused.bin";
    HANDLE h = CreateWithBytes(path, "0123456789");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);

    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    LONG high = -1;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 3), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 4u);

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (HANDLE notAFile : {event, INVALID_HANDLE_VALUE}) {
        EXPECT_EQ(SetFilePointer(notAFile, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEndOfFile(notAFile));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    CloseHandle(event);
    CloseHandle(h);
    EXPECT_EQ(SizeOf(path), 10);
}

}  // namespace
