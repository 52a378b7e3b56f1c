// Run-time loading of a module that sits next to the program.
#include <gtest/gtest.h>

#include "winapi.h"

namespace {

// The three spellings must resolve to one library: as given, through the .dll mapping, and with
// the case ignored.
TEST(RuntimeLoading, LoadFindCallFree) {
    // Bare names: the program's directory first; a Windows-style .dll name finds lib<name>.so.
    for (const char* name : {"libm24_dltest.so", "m24_dltest.dll", "M24_DLTEST.DLL"}) {
        HMODULE m = LoadLibraryA(name);
        ASSERT_NE(m, nullptr) << name;
        // The lookup by plain name works because the module exports the function as extern "C",
        // which leaves its name unmangled.
        auto f = reinterpret_cast<int (*)(void)>(GetProcAddress(m, "m24_dltest_answer"));
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f(), 42);
        // Cleared so that the code checked below has to come from the failed lookup.
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(m, "no_such_function"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        SetLastError(0);
        // An ordinal, the number 1 passed in place of a name pointer, has to be refused without
        // being read as text.
        EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(1)), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        EXPECT_TRUE(FreeLibrary(m));
    }
}

TEST(RuntimeLoading, MissingModule) {
    for (const char* name : {"no_such_module_m24.dll", "/nonexistent/libx.so"}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << name;
    }
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
}

}  // namespace
