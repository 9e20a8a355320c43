// This host's answers to the timer operations, against the kernel's boot clock at uptimes a
// freshly booted machine never has. Each case reads them in a time namespace of its own,
// where the boot clock, and separately the monotonic clock, are set ahead.

#include "clock/uptime_clock.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr long long NANOSECONDS = 1'000'000'000;

long long nanoseconds_of(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * NANOSECONDS + now.tv_nsec;
}

// What one reading gives, bracketed by the boot clock read just before and just after.
struct reading {
    long long boot_before;
    long long boot_after;
    ULONG frequency_result;
    ULONG frequency;
    ULONG tick_result;
    QWORD ticks;
    ULONG milliseconds_result;
    ULONG milliseconds;
};

struct stand_in_case {
    const char* name;
    long long uptime;            // nanoseconds the boot clock shows; 0 leaves it as it is
    long long monotonic_ahead;   // nanoseconds the monotonic clock is set ahead
};

constexpr long long MILLISECOND_WRAP = 4'294'967'296'000'000;  // 2^32 milliseconds
constexpr long long DAY = 86'400 * NANOSECONDS;

const stand_in_case stand_in_cases[] = {
    {"AsBooted", 0, 0},
    {"PastTheTimerLowWord", 4'300 * NANOSECONDS + 123'456'789, 0},
    {"JustBeforeTheMillisecondWrap", MILLISECOND_WRAP - 50'000'000, 0},
    {"JustAfterTheMillisecondWrap", MILLISECOND_WRAP + 50'000'000, 0},
    {"PastTwoTo32Seconds", 4'294'967'296 * NANOSECONDS + 500'000'000, 0},
    // The clocks that count and do not count time suspended, moved apart.
    {"MonotonicClockAhead", 0, 10 * DAY},
    {"BootClockAhead", 3 * DAY, 0},
};

// Sets the clocks of a new time namespace, then reads in a child that lives in it.
reading read_in_time_namespace(const stand_in_case& at, std::string& failure)
{
    reading taken{};
    int report[2];
    if (pipe(report) != 0) {
        failure = "no pipe";
        return taken;
    }
    // _Fork skips the C library's fork handlers, which hang or crash the child under
    // Debian 12's qemu-user for ARM; with one thread in this process nothing needs them.
    pid_t setter = _Fork();
    if (setter == 0) {
        close(report[0]);
        long long boot_offset = at.uptime == 0 ? 0 : at.uptime - nanoseconds_of(CLOCK_BOOTTIME);
        if (unshare(CLONE_NEWTIME) != 0)
            _exit(2);
        FILE* offsets = std::fopen("/proc/self/timens_offsets", "w");
        if (offsets == nullptr)
            _exit(3);
        // A negative offset is written as whole seconds below it and a positive remainder.
        std::fprintf(offsets, "boottime %lld %lld\nmonotonic %lld %lld\n", boot_offset / NANOSECONDS
                - (boot_offset % NANOSECONDS < 0), (boot_offset % NANOSECONDS + NANOSECONDS) % NANOSECONDS,
            at.monotonic_ahead / NANOSECONDS, at.monotonic_ahead % NANOSECONDS);
        if (std::fclose(offsets) != 0)
            _exit(4);
        pid_t reader = _Fork();
        if (reader == 0) {
            reading r{};
            r.boot_before = nanoseconds_of(CLOCK_BOOTTIME);
            r.frequency_result = DosTmrQueryFreq(&r.frequency);
            r.tick_result = DosTmrQueryTime(&r.ticks);
            r.milliseconds_result = DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &r.milliseconds, sizeof r.milliseconds);
            r.boot_after = nanoseconds_of(CLOCK_BOOTTIME);
            _exit(write(report[1], &r, sizeof r) == sizeof r ? 0 : 5);
        }
        int status = 0;
        waitpid(reader, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
    }
    close(report[1]);
    ssize_t got = read(report[0], &taken, sizeof taken);
    close(report[0]);
    int status = 0;
    waitpid(setter, &status, 0);
    if (got != sizeof taken || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failure = "the time namespace could not be set up (status " + std::to_string(status) + ")";
    return taken;
}

class HostTimer : public testing::TestWithParam<stand_in_case> {};

TEST_P(HostTimer, AnswersFromTheBootClock)
{
    if (geteuid() != 0) {
        if (std::getenv("CI") != nullptr) {
            FAIL() << "needs root for a time namespace (a skip counts as a failure in CI)";
        }
        GTEST_SKIP() << "needs root for a time namespace";
    }
    std::string failure;
    reading r = read_in_time_namespace(GetParam(), failure);
    ASSERT_EQ(failure, "");
    if (GetParam().uptime != 0) {
        ASSERT_NEAR(r.boot_before, GetParam().uptime, NANOSECONDS) << "the boot clock was not set ahead";
    }

    EXPECT_EQ(r.frequency_result, NO_ERROR);
    EXPECT_EQ(r.frequency, 1'000'000u);

    // Microsecond ticks, the sub-second part and the high word included.
    ASSERT_EQ(r.tick_result, NO_ERROR);
    long long ticks = static_cast<long long>(std::uint64_t{r.ticks.ulHi} << 32 | r.ticks.ulLo);
    EXPECT_GE(ticks, r.boot_before / 1000);
    EXPECT_LE(ticks, r.boot_after / 1000);

    // Milliseconds modulo 2^32.
    ASSERT_EQ(r.milliseconds_result, NO_ERROR);
    auto first = static_cast<std::uint32_t>(r.boot_before / 1'000'000);
    auto span = static_cast<std::uint32_t>(r.boot_after / 1'000'000 - r.boot_before / 1'000'000);
    EXPECT_LE(static_cast<std::uint32_t>(r.milliseconds - first), span)
        << r.milliseconds << " ms, where the boot clock says " << first << " (modulo 2^32)";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostTimer, testing::ValuesIn(stand_in_cases),
    [](const testing::TestParamInfo<stand_in_case>& info) { return std::string(info.param.name); });

// Only the millisecond count is served; anything else is refused rather than guessed.
TEST(HostTimerQueries, OtherIndexesAndShortBuffersFail)
{
    ULONG word = 0;
    EXPECT_NE(DosQuerySysInfo(1, 1, &word, sizeof word), NO_ERROR);
    EXPECT_NE(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT + 1, &word, sizeof word), NO_ERROR);
    EXPECT_NE(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &word, 2), NO_ERROR);
    EXPECT_EQ(word, 0u) << "a refused query wrote into the buffer";
}

}
