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
    pid_t child = fork();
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
        {{.frequency = 1'000'000, .ticks = HOUR_AND_A_HALF_SECOND}, 3600, "freq time"},
    }},
    {"FrequencyKeptOnceKnown", {
        {{.frequency_result = FAILS, .milliseconds = 7'000}, 7, "freq ms"},
        {{.frequency = 1'000'000, .ticks = HOUR_AND_A_HALF_SECOND}, 3600, "freq time"},
        {{.frequency = 2, .ticks = THREE_MINUTES_LATER}, 3780, "time"},
    }},
    {"HighWordScaledByTwoToThe32", {
        {{.frequency = 1'193'180, .ticks = 1ull << 32}, 3599, "freq time"},
    }},
    {"WholeSecondsTruncatedNotRounded", {
        {{.frequency = 10'000'000, .ticks = 36'009'999'999}, 3600, "freq time"},
    }},
    {"SecondsWrapModulo2To32", {
        {{.frequency = 1, .ticks = (1ull << 40) + 7}, 7, "freq time"},
    }},
    {"TickQueryFailingGivesZeroWithoutMilliseconds", {
        {{.frequency = 1'000'000, .tick_result = FAILS, .milliseconds = 9'000}, 0, "freq time"},
        {{.frequency = 1'000'000, .ticks = HOUR_AND_A_HALF_SECOND}, 3600, "time"},
        {{.tick_result = FAILS, .milliseconds = 9'000}, 0, "time"},
        {{.frequency = 3, .ticks = THREE_MINUTES_LATER}, 3780, "time"},
    }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UptimeClock, testing::ValuesIn(clock_cases),
    [](const testing::TestParamInfo<clock_case>& info) { return std::string(info.param.name); });

}
