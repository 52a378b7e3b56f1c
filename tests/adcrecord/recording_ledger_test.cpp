// The account a recording is settled with at its stop: the module's counters against the
// program's counts, wrapping counters, counts that disagree, and the line the user reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "recording_ledger.h"

namespace {

const uint64_t k32 = uint64_t{1} << 32;

struct Case {
    const char* name;
    RecordingLedger ledger;
    RecordingVerdict verdict;
    int64_t acquired, lost, tail;
    const char* line;  // null: nothing to tell
};

const Case kCases[] = {
    {"every sample in the file", {250000, 0, 0, 250000, 0}, RecordingComplete, 250000, 0, 0, nullptr},
    {"nothing acquired", {0, 0, 0, 0, 0}, RecordingComplete, 0, 0, 0, nullptr},
    {"overruns only", {300000, 40000, 0, 260000, 0}, RecordingOverrun, 300000, 40000, 0,
     "FIFO overrun, samples lost: 40000"},
    // The count at the start is the one the recording's overruns are counted from.
    {"overruns counted from the start", {300000, 40006, 6, 260000, 0}, RecordingOverrun, 300000, 40000, 0,
     "FIFO overrun, samples lost: 40000"},
    {"overrun counter wraps", {300000, 0x100, 0xFFFFFF00u, 299488, 0}, RecordingOverrun, 300000, 512, 0,
     "FIFO overrun, samples lost: 512"},
    // A failure stop: the samples read after it are discarded.
    {"read and discarded", {300000, 0, 0, 250000, 50000}, RecordingIncomplete, 300000, 50000, 0,
     "Recording incomplete, samples lost: 50000"},
    {"dropped and discarded", {300000, 40000, 0, 250000, 10000}, RecordingIncomplete, 300000, 50000, 0,
     "Recording incomplete, samples lost: 50000"},
    // Reads that never delivered: the module held samples nobody read.
    {"tail missing", {300000, 0, 0, 234464, 0}, RecordingIncomplete, 300000, 65536, 65536,
     "Recording incomplete, samples lost: 65536"},
    {"tail missing after overruns", {300000, 10000, 0, 224464, 0}, RecordingIncomplete, 300000, 75536, 65536,
     "Recording incomplete, samples lost: 75536"},
    // A recording longer than the counter's range (12 hours at 100 kHz).
    {"acquired counter wrapped, complete", {static_cast<uint32_t>(5000000000u % k32), 0, 0, 5000000000, 0},
     RecordingComplete, 5000000000, 0, 0, nullptr},
    {"acquired counter wrapped, tail missing", {static_cast<uint32_t>(5000000100u % k32), 0, 0, 5000000000, 0},
     RecordingIncomplete, 5000000100, 100, 100, "Recording incomplete, samples lost: 100"},
    {"wrap just behind the count received", {5, 0, 0, static_cast<int64_t>(k32 - 5), 0}, RecordingIncomplete,
     static_cast<int64_t>(k32 + 5), 10, 10, "Recording incomplete, samples lost: 10"},
    // The module says it acquired fewer than the program read: told as the module gave it,
    // never as a wrapped difference.
    {"more read than acquired", {61098, 0, 0, 126634, 0}, RecordingDisagrees, 61098, 0, 0,
     "Sample counts disagree: module acquired 61098, dropped 0; program read 126634"},
    {"more dropped than acquired", {1000, 2000, 0, 0, 0}, RecordingDisagrees, 1000, 0, 0,
     "Sample counts disagree: module acquired 1000, dropped 2000; program read 0"},
    {"read and dropped exceed by one", {1000, 500, 0, 400, 101}, RecordingDisagrees, 1000, 0, 0,
     "Sample counts disagree: module acquired 1000, dropped 500; program read 501"},
    {"counter far below a long recording", {3, 0, 0, 5000000000, 0}, RecordingDisagrees, 3, 0, 0,
     "Sample counts disagree: module acquired 3, dropped 0; program read 5000000000"},
};

TEST(RecordingLedger, SettlesEachCase) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const RecordingAccount a = SettleRecording(c.ledger);
        EXPECT_EQ(a.Verdict, c.verdict);
        EXPECT_EQ(a.Acquired, c.acquired);
        char text[128] = "";
        const bool told = FormatRecordingAccount(a, text, sizeof text);
        EXPECT_EQ(told, c.line != nullptr);
        EXPECT_EQ(std::string(text), c.line != nullptr ? c.line : "");
        if (c.verdict == RecordingDisagrees) continue;
        // A settled account: what the file lacks is acquired less written, no more than the
        // module acquired, and made of what was dropped, discarded and never read.
        EXPECT_EQ(a.Lost, c.lost);
        EXPECT_EQ(a.Tail, c.tail);
        EXPECT_EQ(a.Lost, a.Acquired - c.ledger.Written);
        EXPECT_LE(a.Lost, a.Acquired);
        EXPECT_EQ(a.Lost, a.Dropped + c.ledger.Discarded + a.Tail);
    }
}

TEST(RecordingLedger, CounterDistanceIsTheNearestSignedValue) {
    const struct {
        uint32_t a, b;
        int64_t distance;
    } cases[] = {
        {10, 3, 7},
        {3, 10, -7},
        {2, 0xFFFFFFFEu, 4},
        {0xFFFFFFFEu, 2, -4},
        {0x7FFFFFFFu, 0, 0x7FFFFFFF},
        {0x80000000u, 0, -static_cast<int64_t>(0x80000000u)},
    };
    for (const auto& c : cases) EXPECT_EQ(CounterDistance(c.a, c.b), c.distance) << c.a << " - " << c.b;
}

}  // namespace
