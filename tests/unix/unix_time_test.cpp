/*
 * Tests the unix time helpers: splitting a sleep into slices, sleeping, millisecond wall-clock
 * ticks and microsecond ticks that never go back. aTime_SleepSliced passes each slice, in
 * microseconds, to a callback and returns how many it made; sRecord collects the slices and sSum
 * totals them and keeps the largest.
 */
#include "unix_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {
void sRecord(uint32_t microseconds, void *reference) {
    static_cast<std::vector<uint32_t> *>(reference)->push_back(microseconds);
}
struct Totals {
    uint64_t sum = 0;
    uint32_t largest = 0;
};

void sSum(uint32_t microseconds, void *reference) {
    Totals *totals = static_cast<Totals *>(reference);
    totals->sum += microseconds;
    if (microseconds > totals->largest)
        totals->largest = microseconds;
}
} // namespace

// Slices are in microseconds and never reach one second: 2500 ms is 2,500,000 µs, given as 999999
// + 999999 + 500002, and 0 ms makes no slices.
TEST(aTime, SleepSlicing) {
    struct Case {
        uint32_t ms;
        std::vector<uint32_t> slices;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1000}},
        {999, {999000}},
        {1000, {999999, 1}},
        {2500, {999999, 999999, 500002}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        std::vector<uint32_t> slices;
        EXPECT_EQ(c.slices.size(), aTime_SleepSliced(c.ms, sRecord, &slices));
        EXPECT_EQ(c.slices, slices);
    }

    // The largest request is covered exactly, in slices that never exceed the limit.
    Totals totals;
    // UINT32_MAX ms times 1000 does not fit in 32 bits, so the total is kept as uint64_t.
    aTime_SleepSliced(UINT32_MAX, sSum, &totals);
    EXPECT_LE(totals.largest, aTIME_MAXSLICE_US);
    EXPECT_EQ(static_cast<uint64_t>(UINT32_MAX) * 1000u, totals.sum);
}

TEST(aTime, SleepsAtLeastTheTime) {
    using namespace std::chrono;
    auto start = steady_clock::now();
    aTime_MSSleep(0);
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));

    start = steady_clock::now();
    aTime_MSSleep(30);
    EXPECT_GE(steady_clock::now() - start, milliseconds(30));
}

// The ticks lie between two system_clock readings, so they are milliseconds since the epoch, not
// time since boot.
TEST(aTime, TicksFollowTheWallClock) {
    using namespace std::chrono;
    uint64_t before = static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    uint64_t ticks = aTime_GetMSTicks();
    uint64_t after = static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, after);
}

TEST(aTime, MicrosecondTicksNeverGoBackAndCoverASleep) {
    uint64_t last = aTime_GetUSTicks();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = aTime_GetUSTicks();
        ASSERT_GE(now, last);
        last = now;
    }
    aTime_MSSleep(20);
    // 20 ms is 20000 µs, so the ticks must advance by at least the sleep.
    EXPECT_GE(aTime_GetUSTicks() - last, 20000u);
}
