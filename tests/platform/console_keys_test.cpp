// The key decoder on its own: bytes and times in, the codes _getch returns out; no terminal.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "console.h"

namespace {

using m24win::detail::KeyDecoder;

// Bytes that arrive at a time (milliseconds), and the codes decoded then.
struct Step {
    std::string bytes;
    long long atMs;
    std::vector<int> codes;
};

struct DecodeCase {
    const char* name;
    bool terminal;
    std::vector<Step> steps;
    long long waitAfter;  // WaitMs at the last step's time: -1 when no Escape waits
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class KeyDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoding, CodesAsGetchReturnsThem) {
    const DecodeCase& c = GetParam();
    KeyDecoder decoder(c.terminal);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        decoder.Feed(reinterpret_cast<const unsigned char*>(s.bytes.data()), s.bytes.size());
        std::deque<int> keys;
        decoder.Decode(s.atMs, keys);
        EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), s.codes) << "step " << i;
    }
    EXPECT_EQ(decoder.WaitMs(c.steps.back().atMs), c.waitAfter);
}

constexpr int E = 0xE0;
const std::string kEsc = "\x1b";

INSTANTIATE_TEST_SUITE_P(
    Table, KeyDecoding,
    ::testing::Values(
        // Sequences to the two-code form, their modifiers ignored.
        DecodeCase{"arrows", true, {{"\x1b[A\x1b[B\x1b[C\x1b[D", 0, {E, 0x48, E, 0x50, E, 0x4D, E, 0x4B}}}, -1},
        DecodeCase{"applicationModeArrow", true, {{"\x1bOB", 0, {E, 0x50}}}, -1},
        DecodeCase{"ctrlDelete", true, {{"\x1b[3;5~", 0, {E, 0x53}}}, -1},
        DecodeCase{"homeEndEveryForm", true,
                   {{"\x1b[H\x1b[1~\x1b[7~\x1b[F\x1b[4~\x1b[8~", 0, {E, 0x47, E, 0x47, E, 0x47, E, 0x4F, E, 0x4F, E, 0x4F}}},
                   -1},
        DecodeCase{"insertDeletePages", true, {{"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", 0, {E, 0x52, E, 0x53, E, 0x49, E, 0x51}}}, -1},
        DecodeCase{"functionKeysSs3", true, {{"\x1bOP\x1bOQ\x1bOR\x1bOS", 0, {0, 0x3B, 0, 0x3C, 0, 0x3D, 0, 0x3E}}}, -1},
        DecodeCase{"functionKeysTilde", true,
                   {{"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", 0, {0, 0x3B, 0, 0x3F, 0, 0x40, 0, 0x44, 0, 0x85, 0, 0x86}}},
                   -1},
        DecodeCase{"functionKeysLinuxConsole", true, {{"\x1b[[A\x1b[[E", 0, {0, 0x3B, 0, 0x3F}}}, -1},
        // Unknown sequences are no key; what follows them is.
        DecodeCase{"unknownDropped", true, {{"\x1b[99z\x1b[[Zk\x1b[9~", 0, {'k'}}}, -1},
        // Plain bytes: Enter and Backspace as the console gives them.
        DecodeCase{"enterBackspaceControls", true, {{"\r\n\x7f\x03" "a", 0, {13, 13, 8, 3, 'a'}}}, -1},
        DecodeCase{"altKey", true, {{"\x1bx\x1b\x1b[A", 0, {27, 'x', 27, E, 0x48}}}, -1},
        // A lone Escape: decided only once the wait has passed with nothing after it.
        DecodeCase{"loneEscapeAfterTheWait", true, {{kEsc, 0, {}}, {"", 39, {}}, {"", 40, {27}}}, -1},
        DecodeCase{"escapeWaitLeft", true, {{kEsc, 100, {}}, {"", 125, {}}}, 15},
        DecodeCase{"sequenceSplitAcrossReads", true, {{kEsc, 0, {}}, {"[", 10, {}}, {"1;5", 20, {}}, {"A", 30, {E, 0x48}}}, -1},
        DecodeCase{"restArrivesLateButBeforeTheDecision", true, {{kEsc, 0, {}}, {"[A", 50, {E, 0x48}}}, -1},
        DecodeCase{"restAfterTheDecisionReadsAsKeys", true, {{kEsc, 0, {}}, {"", 40, {27}}, {"[A", 41, {'[', 'A'}}}, -1},
        DecodeCase{"partialSequenceGivesUp", true, {{"\x1b[1;", 0, {}}, {"", 40, {27, '[', '1', ';'}}}, -1},
        DecodeCase{"eachEscapeWaitsAfresh", true, {{"\x1b[A\x1b", 0, {E, 0x48}}, {"", 30, {}}, {"\x1b", 40, {27}}, {"", 79, {}}, {"", 80, {27}}}, -1},
        // Not a terminal: every byte as it is, nothing waits.
        DecodeCase{"pipeBytesAsTheyAre", false, {{std::string("a\x1b[A\r\n\x7f\xff", 8), 0, {'a', 27, '[', 'A', 13, 10, 0x7F, 0xFF}}}, -1},
        DecodeCase{"pipeLoneEscape", false, {{kEsc, 0, {27}}}, -1}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

}  // namespace
