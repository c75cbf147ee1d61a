/*
 * Gives the library a millisecond wall clock from gettimeofday, a monotonic microsecond clock from
 * steady_clock, and sleeping. osMSSleep and aTime_MSSleep both go through aTime_SleepSliced, which
 * splits the wait into slices under one second and passes each to a nanosleep-based sleeper.
 */
#include "unix_time.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <sys/time.h>

uint64_t aTime_GetMSTicks() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

uint64_t aTime_GetUSTicks() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

unsigned aTime_SleepSliced(uint32_t ms, aTimeSleepProc sleeper, void *reference) {
    // Microseconds are counted in 64 bits so that large ms values cannot overflow. For 2500 ms
    // this gives 2500000 µs, covered by slices of 999999, 999999 and 500002: three slices.
    uint64_t remaining = static_cast<uint64_t>(ms) * 1000u;
    unsigned slices = 0;
    while (remaining > 0) {
        uint32_t slice =
            remaining > aTIME_MAXSLICE_US ? aTIME_MAXSLICE_US : static_cast<uint32_t>(remaining);
        // With a null sleeper no time passes, but the slices are still counted.
        if (sleeper)
            sleeper(slice, reference);
        remaining -= slice;
        ++slices;
    }
    return slices;
}

// Sleeps the whole slice; a signal does not cut it short.
static void sSleepMicroseconds(uint32_t us, void *) {
    // A slice below one second keeps tv_nsec under 1e9. For example, 999999 µs becomes 0 s and
    // 999999000 ns.
    struct timespec request;
    request.tv_sec = us / 1000000u;
    request.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    struct timespec remaining;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

void osMSSleep(uint32_t ms) {
    aTime_SleepSliced(ms, sSleepMicroseconds, nullptr);
}

void aTime_MSSleep(uint32_t ms) {
    osMSSleep(ms);
}
