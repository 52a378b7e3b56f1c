// CharToOemA: Windows-1251 to the console's character set. Built for Windows too (see
// platform_test.h), where the CP866 cases check CharToOemA itself on a Russian system
// (ANSI code page 1251, OEM code page 866: under Wine, LC_ALL=ru_RU.UTF-8).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "winapi.h"

#ifndef _WIN32
extern "C" void m24win_ConvertCp1251(const char* src, char* dst, int set);  // 0 UTF-8, 1 CP866, 2 CP1251
extern "C" int m24win_ConsoleSet(void);
#endif

namespace {

// А..Я а..я Ё ё in Windows-1251.
std::string Alphabet1251() {
    std::string s;
    // 0xC0..0xFF gives 64 letters in alphabetical order; Ё and ё lie outside that range and are
    // appended, so the other two alphabets must also end with them.
    for (int c = 0xC0; c <= 0xFF; ++c) s += static_cast<char>(c);
    s += static_cast<char>(0xA8);
    s += static_cast<char>(0xB8);
    return s;
}

const char kAlphabetUtf8[] = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюяЁё";

std::string Alphabet866() {
    std::string s;
    for (int c = 0x80; c <= 0xAF; ++c) s += static_cast<char>(c);  // А..Я а..п
    for (int c = 0xE0; c <= 0xEF; ++c) s += static_cast<char>(c);  // р..я
    s += static_cast<char>(0xF0);                                  // Ё
    s += static_cast<char>(0xF1);                                  // ё
    return s;
}

#ifdef _WIN32
// CharToOemA on a system whose code pages are Windows-1251 and CP866.
std::string ToCp866(const std::string& src) {
    if (GetACP() != 1251 || GetOEMCP() != 866) {
        ADD_FAILURE() << "code pages " << GetACP() << " and " << GetOEMCP()
                      << ", not 1251 and 866: run with a Russian locale (under Wine LC_ALL=ru_RU.UTF-8)";
        return "";
    }
    std::vector<char> dst(src.size() + 1);
    EXPECT_TRUE(CharToOemA(src.c_str(), dst.data()));
    return dst.data();
}
#else
std::string Convert(const std::string& src, int set) {
    std::vector<char> dst(src.size() * 3 + 1);
    m24win_ConvertCp1251(src.c_str(), dst.data(), set);
    return dst.data();
}

std::string ToCp866(const std::string& src) { return Convert(src, 1); }
#endif

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

#ifndef _WIN32
TEST(Text, WholeRussianAlphabetToUtf8) {
    EXPECT_EQ(Convert(Alphabet1251(), 0), kAlphabetUtf8);
}
#endif

TEST(Text, WholeRussianAlphabetToCp866) {
    EXPECT_EQ(Hex(ToCp866(Alphabet1251())), Hex(Alphabet866()));
}

// One source string in Windows-1251 with its expected UTF-8 and CP866 forms. The name also becomes
// part of the test's name, so it must be unique and alphanumeric.
struct SignCase {
    const char* name;
    std::string src;
    std::string utf8;
    std::string cp866;
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class Signs : public ::testing::TestWithParam<SignCase> {};

TEST_P(Signs, ConvertOrBecomeQuestionMarks) {
    const SignCase& c = GetParam();
    EXPECT_EQ(Hex(ToCp866(c.src)), Hex(c.cp866));
#ifndef _WIN32
    EXPECT_EQ(Convert(c.src, 0), c.utf8);
    EXPECT_EQ(Convert(c.src, 2), c.src);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, Signs,
    ::testing::Values(SignCase{"ascii", "Plain ASCII 0-9 ~!", "Plain ASCII 0-9 ~!", "Plain ASCII 0-9 ~!"},
                      SignCase{"numero", "\xb9", "№", "\xfc"}, SignCase{"degree", "\xb0", "°", "\xf8"},
                      SignCase{"euro", "\x88", "€", "?"}, SignCase{"undefined98", "\x98", "?", "?"},
                      SignCase{"guillemets", "\xab\xbb", "«»", "<>"}, SignCase{"dash", "\x97", "—", "-"},
                      SignCase{"ukrainian", "\xaa\xba\xaf\xbf", "ЄєЇї", "\xf2\xf3\xf4\xf5"},
                      SignCase{"belarusian", "\xa1\xa2", "Ўў", "\xf6\xf7"},
                      SignCase{"serbian", "\x80\x90", "Ђђ", "??"}, SignCase{"nbsp", "\xa0", "\xc2\xa0", "\xff"},
                      SignCase{"mixed", "V=\xc2\xee\xeb\xfc\xf2", "V=Вольт", "V=\x82\xae\xab\xec\xe2"}),
    [](const ::testing::TestParamInfo<SignCase>& i) { return std::string(i.param.name); });

#ifdef _WIN32
TEST(Text, CharToOemARefusesNoText) {
    char dst[4];
    EXPECT_FALSE(CharToOemA(nullptr, dst));
}
#else
TEST(Text, CharToOemAUsesTheConsolesSet) {
    std::string src = Alphabet1251();
    std::vector<char> dst(src.size() * 3 + 1);
    ASSERT_TRUE(CharToOemA(src.c_str(), dst.data()));
    // This process's set comes from the runner's locale; each set has its own literal alphabet.
    const int set = m24win_ConsoleSet();
    ASSERT_TRUE(set >= 0 && set <= 2) << set;
    const std::string expected[] = {kAlphabetUtf8, Alphabet866(), Alphabet1251()};
    EXPECT_EQ(Hex(dst.data()), Hex(expected[set])) << "console set " << set;
    EXPECT_FALSE(CharToOemA(nullptr, dst.data()));
}

// The set follows the environment's locale: run the probe with a given LC_ALL.
std::string OemInChild(const char* lcAll) {
    int out[2];
    if (pipe(out) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe; the original descriptors are then closed
        // as no longer needed.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("LC_ALL", lcAll, 1);
        execl(M24_PROBE, M24_PROBE, "oem", static_cast<char*>(nullptr));
        // Reached only if the exec fails: leaves without running the test program's exit handlers,
        // and the empty output then fails the comparison.
        _exit(92);
    }
    // While the parent holds a write end, the read loop would never see end of file.
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Reaps the child only after its output is drained, so a child blocked on a full pipe cannot
    // deadlock with the parent.
    waitpid(pid, &status, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(Text, ConsoleSetFollowsTheLocale) {
    EXPECT_EQ(OemInChild("C.UTF-8"), Hex(kAlphabetUtf8));
    // ru_RU.CP866 is rarely installed; the layer then goes by the locale's name.
    EXPECT_EQ(OemInChild("ru_RU.CP866"), Hex(Alphabet866()));
    EXPECT_EQ(OemInChild("ru_RU.IBM866"), Hex(Alphabet866()));
    EXPECT_EQ(OemInChild("ru_RU.CP1251"), Hex(Alphabet1251()));
}
#endif

}  // namespace
