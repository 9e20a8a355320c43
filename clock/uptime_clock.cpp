#include "clock/uptime_clock.h"

// Ticks per second, asked of the platform until it first gives a usable answer;
// 0 while unknown, and the query writes straight into it.
static ULONG timer_frequency;
// Seconds to add to every timer reading so that it agrees with the millisecond count.
static ULONG calibration_offset;

static bool query_milliseconds(ULONG& milliseconds)
{
    return DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &milliseconds, sizeof milliseconds) == NO_ERROR;
}

// The low 32 bits of the whole part, as a cast through a signed 64-bit integer gives them.
// The whole multiples of 2^32 are taken off first, so that no cast can overflow; this also
// spares the program libm.
static std::uint32_t whole_seconds(double seconds)
{
    double wraps = static_cast<double>(static_cast<std::uint64_t>(seconds / 4294967296.0));
    return static_cast<std::uint32_t>(seconds - wraps * 4294967296.0);
}

// Measures how far the millisecond count stands from the timer, in whole seconds; the first
// difference other than 0 is kept for good, and a 0 leaves the next call to try again. Only
// counts that agree on the day are compared, which keeps a wrapped millisecond count out.
static void calibrate(double timer_seconds)
{
    ULONG milliseconds;
    if (!query_milliseconds(milliseconds))
        return;
    std::uint32_t timer_whole_seconds = whole_seconds(timer_seconds);
    if (timer_whole_seconds / 86400 != milliseconds / 86400000)
        return;
    calibration_offset = milliseconds / 1000 - timer_whole_seconds;
}

std::uint32_t uptime_seconds()
{
    // A frequency of 0 would divide by zero below; it counts as a failed query.
    if (timer_frequency == 0 && (DosTmrQueryFreq(&timer_frequency) != NO_ERROR || timer_frequency == 0)) {
        ULONG milliseconds;
        return query_milliseconds(milliseconds) ? milliseconds / 1000 : 0;
    }

    QWORD ticks;
    if (DosTmrQueryTime(&ticks) != NO_ERROR)
        return 0;
    // Each step is stored as it is formed, so that a processor computing in wider registers
    // (the x87) rounds it to a double, as every other does.
    volatile double tick_count = ticks.ulHi * 1073741824.0 * 4.0 + ticks.ulLo;
    volatile double timer_seconds = tick_count / timer_frequency;

    if (calibration_offset == 0)
        calibrate(timer_seconds);
    volatile double calibrated_seconds = timer_seconds + calibration_offset;
    return whole_seconds(calibrated_seconds);
}
