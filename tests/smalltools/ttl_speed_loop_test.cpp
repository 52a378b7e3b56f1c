// ttl_speed's loop arithmetic driven by hand-made tick counts: report timing, the average
// rate, a wrap of the 32-bit tick count, and the end of a full 32-bit cycle count.
#include <gtest/gtest.h>

#include <vector>

#include "ttl_speed.h"

namespace {

struct Report {
    DWORD elapsed, cycles, rate;
};

// Runs the loop's bookkeeping over `cycleCount` cycles, one every `stepMs` ticks from
// tick count `t0`, and collects the reports it asks for.
std::vector<Report> Drive(DWORD t0, DWORD stepMs, DWORD cycleCount) {
    std::vector<Report> reports;
    TtlMeasure m = TtlStart(t0);
    DWORD now = t0;
    for (DWORD i = 0; i < cycleCount; i++) {
        now += stepMs;
        DWORD rate = 0;
        if (TtlCountCycle(m, now, &rate)) reports.push_back({TtlElapsed(m, now), m.cycles, rate});
    }
    return reports;
}

TEST(TtlSpeedLoop, ReportsOncePerSecondWithTheAverageSinceTheStart) {
    // One cycle every 3 ms: 333.33 cycles per second.
    std::vector<Report> reports = Drive(5000, 3, 3400);  // 10.2 s
    ASSERT_EQ(reports.size(), 10u);
    // The first report comes at the first cycle that ends at or after 1000 ms...
    EXPECT_EQ(reports[0].elapsed, 1002u);
    EXPECT_EQ(reports[0].cycles, 334u);
    EXPECT_EQ(reports[0].rate, 333u);  // 334 * 1000 / 1002 = 333.33
    // ...and each further one a full second after the previous report, not on a fixed grid.
    for (size_t i = 1; i < reports.size(); i++) {
        EXPECT_GE(reports[i].elapsed - reports[i - 1].elapsed, 1000u);
        EXPECT_LT(reports[i].elapsed - reports[i - 1].elapsed, 1003u);
        EXPECT_EQ(reports[i].rate, 333u);
    }
    EXPECT_EQ(reports[1].elapsed, 2004u);
}

TEST(TtlSpeedLoop, RateIsTheAverageOverTheWholeRunNotTheLastSecond) {
    // 1000 cycles in the first second, then one cycle every 4 ms.
    TtlMeasure m = TtlStart(70000);
    DWORD now = 70000, rate = 0;
    std::vector<DWORD> rates;
    for (int i = 0; i < 1000; i++)
        if (TtlCountCycle(m, now += 1, &rate)) rates.push_back(rate);
    for (int i = 0; i < 500; i++)
        if (TtlCountCycle(m, now += 4, &rate)) rates.push_back(rate);
    ASSERT_EQ(rates.size(), 3u);
    EXPECT_EQ(rates[0], 1000u);  // 1000 cycles in 1000 ms
    EXPECT_EQ(rates[1], 625u);   // 1250 cycles in 2000 ms (the last second alone: 250)
    EXPECT_EQ(rates[2], 500u);   // 1500 cycles in 3000 ms
}

TEST(TtlSpeedLoop, NoReportBeforeASecondHasPassed) {
    EXPECT_TRUE(Drive(0, 1, 999).empty());
    std::vector<Report> reports = Drive(0, 1, 1000);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].elapsed, 1000u);
    EXPECT_EQ(reports[0].rate, 1000u);
}

TEST(TtlSpeedLoop, TickCountWrapDoesNotDisturbTimingOrRate) {
    // Start 500 ms before the 32-bit tick count wraps; cycles every 2 ms for 3.5 s.
    const DWORD t0 = 0xFFFFFFFFu - 499;
    std::vector<Report> reports = Drive(t0, 2, 1750);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].elapsed, 1000u);
    EXPECT_EQ(reports[1].elapsed, 2000u);
    EXPECT_EQ(reports[2].elapsed, 3000u);
    for (const Report& r : reports) EXPECT_EQ(r.rate, 500u);

    TtlMeasure m = TtlStart(0xFFFFFFF0u);
    EXPECT_EQ(TtlElapsed(m, 0x00000010u), 0x20u);
}

TEST(TtlSpeedLoop, RateIsRoundedToTheNearestWholeNumber) {
    struct Case {
        DWORD cycles, elapsed, rate;
    };
    const Case cases[] = {
        {1499, 1000, 1499},
        {3, 2000, 2},       // 1.5 rounds up
        {5, 4000, 1},       // 1.25 rounds down
        {1, 3000, 0},       // 0.33
        {2000, 1999, 1001}, // 1000.5003
        {0xFFFFFFFFu, 1000, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1000},
    };
    for (const Case& c : cases) EXPECT_EQ(TtlRate(c.cycles, c.elapsed), c.rate) << c.cycles << " / " << c.elapsed;
}

TEST(TtlSpeedLoop, RateBeyond32BitsIsHeldAtTheTop) {
    // Only after the elapsed time itself has wrapped (49.7 days) can it be this small.
    EXPECT_EQ(TtlRate(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
    EXPECT_EQ(TtlRate(4300000u, 1), 0xFFFFFFFFu);
    EXPECT_EQ(TtlRate(4294967u, 1), 4294967000u);
}

TEST(TtlSpeedLoop, EndsAfterAllBitsOfTheCycleCountAreSet) {
    TtlMeasure m = TtlStart(100);
    m.cycles = 0xFFFFFFFDu;
    DWORD rate = 0;
    int counted = 0;
    // The loop as the program runs it: test for the end before each cycle.
    while (!TtlCountFull(m)) {
        TtlCountCycle(m, 100 + 5000, &rate);
        counted++;
        ASSERT_LT(counted, 10);
    }
    EXPECT_EQ(counted, 2);
    EXPECT_EQ(m.cycles, 4294967295u);
    EXPECT_FALSE(TtlCountFull(TtlStart(0)));
}

}  // namespace
