// The host's stand-in for the platform's timer operations: both the tick count and the
// millisecond count are read from the one clock that counts time since boot.

#include "clock/uptime_clock.h"

#include <cstring>
#include <ctime>

#ifdef CLOCK_BOOTTIME
constexpr clockid_t SINCE_BOOT = CLOCK_BOOTTIME;
#else
// Without it the uptime stops while the host is suspended, and the boot time drifts later.
constexpr clockid_t SINCE_BOOT = CLOCK_MONOTONIC;
#endif

// Microsecond ticks keep the count exact in a double for centuries of uptime.
constexpr ULONG HOST_TIMER_FREQUENCY = 1000000;
constexpr ULONG HOST_QUERY_FAILED = 1;

ULONG DosTmrQueryFreq(PULONG frequency)
{
    *frequency = HOST_TIMER_FREQUENCY;
    return NO_ERROR;
}

ULONG DosTmrQueryTime(PQWORD count)
{
    timespec since_boot;
    if (clock_gettime(SINCE_BOOT, &since_boot) != 0)
        return HOST_QUERY_FAILED;
    std::uint64_t ticks = static_cast<std::uint64_t>(since_boot.tv_sec) * HOST_TIMER_FREQUENCY
        + static_cast<std::uint64_t>(since_boot.tv_nsec) / (1000000000 / HOST_TIMER_FREQUENCY);
    count->ulLo = static_cast<ULONG>(ticks);
    count->ulHi = static_cast<ULONG>(ticks >> 32);
    return NO_ERROR;
}

// Only the millisecond count is served, the one index the clock asks for.
ULONG DosQuerySysInfo(ULONG first_index, ULONG last_index, PVOID buffer, ULONG buffer_size)
{
    timespec since_boot;
    if (first_index != QSV_MS_COUNT || last_index != QSV_MS_COUNT || buffer_size < sizeof(ULONG)
        || clock_gettime(SINCE_BOOT, &since_boot) != 0)
        return HOST_QUERY_FAILED;
    // Wraps after 49.7 days, as the platform's count does.
    ULONG milliseconds = static_cast<ULONG>(static_cast<std::uint64_t>(since_boot.tv_sec) * 1000
        + static_cast<std::uint64_t>(since_boot.tv_nsec) / 1000000);
    std::memcpy(buffer, &milliseconds, sizeof milliseconds);
    return NO_ERROR;
}
