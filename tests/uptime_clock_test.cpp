// The uptime clock against scripted platform answers. The clock keeps what it learns for
// the life of the process, so every case runs its calls in a process of its own.

#include "tests/fake_timer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace {

struct clock_call {
    platform_answers answers;
    std::uint32_t result;
    const char* calls;
};

struct clock_case {
    const char* name;
    std::vector<clock_call> calls;
};

struct observed_call {
    std::uint32_t result;
    std::string calls;
};

// Makes the case's calls on a fresh clock in a child process and reports what each did.
std::vector<observed_call> run_on_fresh_clock(const std::vector<clock_call>& calls)
{
    int report[2];
    if (pipe(report) != 0)
        return {};
    // _Fork skips the C library's fork handlers, which hang or crash the child under
    // Debian 12's qemu-user for ARM; with one thread in this process nothing needs them.
    pid_t child = _Fork();
    if (child == 0) {
        close(report[0]);
        FILE* out = fdopen(report[1], "w");
        for (const clock_call& call : calls) {
            fake_answers = call.answers;
            fake_calls.clear();
            std::uint32_t result = uptime_seconds();
            std::fprintf(out, "%u %s\n", static_cast<unsigned>(result), fake_calls.c_str());
        }
        std::fclose(out);
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the clock's process did not end normally";

    std::vector<observed_call> observed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::size_t blank = line.find(' ');
        observed.push_back({static_cast<std::uint32_t>(std::stoul(line.substr(0, blank))), line.substr(blank + 1)});
    }
    return observed;
}

class UptimeClock : public testing::TestWithParam<clock_case> {};

TEST_P(UptimeClock, ResultsAndPlatformCalls)
{
    const std::vector<clock_call>& expected = GetParam().calls;
    std::vector<observed_call> observed = run_on_fresh_clock(expected);
    ASSERT_EQ(observed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        EXPECT_EQ(observed[i].result, expected[i].result);
        EXPECT_EQ(observed[i].calls, expected[i].calls);
    }
}

// Ticks of a 1 MHz timer that read 3600.5 and 3780.5 seconds.
constexpr std::uint64_t HOUR_AND_A_HALF_SECOND = 3'600'500'000;
constexpr std::uint64_t THREE_MINUTES_LATER = 3'780'500'000;

// The millisecond query of the calibration fails, so the timer is read as it is.
constexpr ULONG NO_CALIBRATION = FAILS;

const clock_case clock_cases[] = {
    {"MillisecondFallbackWhileFrequencyFails", {
        {{.frequency_result = FAILS, .milliseconds = 123'456'789}, 123'456, "freq ms"},
        {{.frequency_result = FAILS, .milliseconds = 999}, 0, "freq ms"},
        {{.frequency_result = FAILS, .milliseconds = 4'000'000'000}, 4'000'000, "freq ms"},
    }},
    {"BothQueriesFail", {
        {{.frequency_result = FAILS, .milliseconds_result = FAILS}, 0, "freq ms"},
        {{.frequency_result = FAILS, .milliseconds_result = FAILS}, 0, "freq ms"},
    }},
    {"FrequencyOfZeroCountsAsFailed", {
        {{.frequency = 0, .ticks = HOUR_AND_A_HALF_SECOND, .milliseconds = 5'000}, 5, "freq ms"},
        {{.frequency = 1'000'000, .ticks = HOUR_AND_A_HALF_SECOND, .milliseconds_result = NO_CALIBRATION}, 3600,
            "freq time ms"},
    }},
    {"FrequencyKeptOnceKnown", {
        {{.frequency_result = FAILS, .milliseconds = 7'000}, 7, "freq ms"},
        {{.frequency = 1'000'000, .ticks = HOUR_AND_A_HALF_SECOND, .milliseconds_result = NO_CALIBRATION}, 3600,
            "freq time ms"},
        {{.frequency = 2, .ticks = THREE_MINUTES_LATER, .milliseconds_result = NO_CALIBRATION}, 3780, "time ms"},
    }},
    // A failed query is failed whatever it wrote, but the word it wrote into is the clock's
    // cache: the next call takes the value there as the frequency and asks no more.
    {"FailedFrequencyQueryThatWritesAValue", {
        {{.frequency_result = FAILS, .frequency_left_by_failure = 1'000'000, .ticks = HOUR_AND_A_HALF_SECOND,
             .milliseconds = 7'000}, 7, "freq ms"},
        {{.frequency_result = FAILS, .ticks = HOUR_AND_A_HALF_SECOND, .milliseconds_result = NO_CALIBRATION}, 3600,
            "time ms"},
    }},
    {"HighWordScaledByTwoToThe32", {
        {{.frequency = 1'193'180, .ticks = 1ull << 32, .milliseconds_result = NO_CALIBRATION}, 3599, "freq time ms"},
    }},
    {"WholeSecondsTruncatedNotRounded", {
        {{.frequency = 10'000'000, .ticks = 36'009'999'999, .milliseconds_result = NO_CALIBRATION}, 3600,
            "freq time ms"},
    }},
    {"SecondsWrapModulo2To32", {
        {{.frequency = 1, .ticks = (1ull << 40) + 7, .milliseconds_result = NO_CALIBRATION}, 7, "freq time ms"},
    }},
    {"TickQueryFailingGivesZeroWithoutMilliseconds", {
        {{.frequency = 1'000'000, .tick_result = FAILS, .milliseconds = 9'000}, 0, "freq time"},
        {{.frequency = 1'000'000, .ticks = HOUR_AND_A_HALF_SECOND, .milliseconds_result = NO_CALIBRATION}, 3600,
            "time ms"},
        {{.tick_result = FAILS, .milliseconds = 9'000}, 0, "time"},
        {{.frequency = 3, .ticks = THREE_MINUTES_LATER, .milliseconds = 5'180'123}, 5180, "time ms"},
    }},

    // Calibration against the millisecond count.
    {"NegativeDifferenceStoredModulo2To32", {
        {{.ticks = HOUR_AND_A_HALF_SECOND, .milliseconds = 3'000'000}, 3000, "freq time ms"},
        {{.ticks = THREE_MINUTES_LATER, .milliseconds = 77}, 3180, "time"},
    }},
    {"PositiveDifference", {
        {{.ticks = HOUR_AND_A_HALF_SECOND, .milliseconds = 5'000'123}, 5000, "freq time ms"},
        {{.ticks = THREE_MINUTES_LATER, .milliseconds_result = FAILS}, 5180, "time"},
    }},
    {"DifferentDaysWaitForTheSameDay", {
        {{.ticks = 86'400'200'000, .milliseconds = 86'399'999}, 86400, "freq time ms"},
        {{.ticks = 86'580'200'000, .milliseconds = 86'579'999}, 86579, "time ms"},
        {{.ticks = 86'760'200'000, .milliseconds = 1}, 86759, "time"},
    }},
    {"NoMeasurementAcrossADayBoundary", {
        {{.ticks = 86'399'000'000, .milliseconds = 86'400'500}, 86399, "freq time ms"},
    }},
    {"ZeroDifferenceLeavesTheClockUncalibrated", {
        {{.ticks = 5'000'250'000, .milliseconds = 5'000'999}, 5000, "freq time ms"},
        {{.ticks = 5'180'250'000, .milliseconds = 5'181'100}, 5181, "time ms"},
        {{.ticks = 5'360'250'000, .milliseconds = 0}, 5361, "time"},
    }},
    {"WrappedMillisecondCountNeverCalibrates", {
        {{.ticks = 4'320'000'000'000, .milliseconds = 30'000'000}, 4'320'000, "freq time ms"},
        {{.ticks = 4'320'180'000'000, .milliseconds = 30'180'000}, 4'320'180, "time ms"},
    }},
    {"FailedMillisecondQueryTriesAgainNextCall", {
        {{.ticks = HOUR_AND_A_HALF_SECOND, .milliseconds_result = FAILS}, 3600, "freq time ms"},
        {{.ticks = THREE_MINUTES_LATER, .milliseconds = 5'180'123}, 5180, "time ms"},
        {{.ticks = 3'960'500'000, .milliseconds = 3'960'500}, 5360, "time"},
    }},
    {"FailedTickQueryMakesNoAttempt", {
        {{.tick_result = FAILS, .milliseconds = 5'000'123}, 0, "freq time"},
        {{.ticks = HOUR_AND_A_HALF_SECOND, .milliseconds = 5'000'123}, 5000, "time ms"},
    }},
    // The double sum of 3600.9999999 and 4,294,966,696 rounds up to a whole second.
    {"OffsetAbove2To31RoundsTheSumUp", {
        {{.frequency = 10'000'000, .ticks = 36'009'999'999, .milliseconds = 3'000'000}, 3001, "freq time ms"},
        {{.frequency = 10'000'000, .ticks = 37'809'999'999}, 3181, "time"},
    }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UptimeClock, testing::ValuesIn(clock_cases),
    [](const testing::TestParamInfo<clock_case>& info) { return std::string(info.param.name); });

}
