// The boot time the real daemon sends, at uptimes a freshly booted machine never has: its
// clocks run in a time namespace whose boot clock is set ahead. Where the timer's low word,
// the day, the millisecond count or the 32-bit seconds wrap, the daemon starts a few seconds
// before and broadcasts across it, with every sleep cut to a second by strace.

#include "tests/datagram.h"
#include "tests/namespaces.h"

#include <ctime>

namespace {

// This machine's boot instant in wall-clock seconds, from the clock the kernel keeps for it.
double machine_boot_instant()
{
    timespec wall, since_boot;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_BOOTTIME, &since_boot);
    return (wall.tv_sec - since_boot.tv_sec) + (wall.tv_nsec - since_boot.tv_nsec) / 1e9;
}

struct uptime_case {
    const char* name;
    long long uptime;  // at the start, in seconds
    int datagrams;     // one, or several a second apart across a wrap
};

constexpr long long TIMER_LOW_WORD_WRAP = 4'294;           // 2^32 microseconds, 71.6 minutes
constexpr long long DAY = 86'400;
constexpr long long MILLISECOND_WRAP = 4'294'967;          // 2^32 milliseconds, 49.7 days
constexpr long long TWO_TO_31_SECONDS = 2'147'483'648;     // 68 years
constexpr long long TWO_TO_32_SECONDS = 4'294'967'296;     // 136 years

const uptime_case uptime_cases[] = {
    {"PastTheTimerLowWord", TIMER_LOW_WORD_WRAP + 600, 1},
    {"PastOneDay", DAY + 600, 1},
    {"JustBeforeTheMillisecondWrap", MILLISECOND_WRAP - 5, 1},
    {"JustAfterTheMillisecondWrap", MILLISECOND_WRAP + 5, 1},
    {"FortyDays", 40 * DAY, 1},
    {"ThreeYears", 3 * 365 * DAY, 1},
    {"PastTwoTo31Seconds", TWO_TO_31_SECONDS + 600, 1},
    {"PastTwoTo32Seconds", TWO_TO_32_SECONDS + 600, 1},
    {"AcrossTheTimerLowWord", TIMER_LOW_WORD_WRAP - 2, 6},
    {"AcrossADay", DAY - 3, 6},
    {"AcrossTheMillisecondWrap", MILLISECOND_WRAP - 3, 6},
    {"AcrossTwoTo31Seconds", TWO_TO_31_SECONDS - 3, 6},
    {"AcrossTwoTo32Seconds", TWO_TO_32_SECONDS - 3, 6},
};

class Uptimes : public NetworkNamespaces, public testing::WithParamInterface<uptime_case> {};

TEST_P(Uptimes, BootTimeIsTheNamespacesOwn)
{
    const uptime_case& at = GetParam();
    int listener = bound_socket(receiver, WHO_PORT);
    daemon_launch launch = {.uptime = at.uptime};
    if (at.datagrams > 1)
        launch.wrapper = SECOND_LONG_CYCLES;
    start_daemon(launch);

    // The boot instant of the namespace, modulo 2^32 as the 32-bit field holds it.
    const auto expected = static_cast<std::uint32_t>(static_cast<long long>(machine_boot_instant()) - boot_clock_offset());
    for (int n = 1; n <= at.datagrams; ++n) {
        std::optional<received_datagram> datagram = receive(listener);
        ASSERT_TRUE(datagram) << "datagram " << n << " did not arrive";
        auto sent = static_cast<std::uint32_t>(decode_status(datagram->bytes).boot_time);
        // Whole seconds of two clocks read at different instants.
        EXPECT_NEAR(static_cast<std::int32_t>(sent - expected), 0, 2)
            << "datagram " << n << " says the system started at " << sent << ", not " << expected;
    }
    if (at.datagrams == 1) {
        EXPECT_EQ(stop_daemon().standard_error, "");
        return;
    }
    remove_default_route();
    EXPECT_EQ(wait_for_exit().standard_error, "sendto: Network is unreachable\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Uptimes, testing::ValuesIn(uptime_cases),
    [](const testing::TestParamInfo<uptime_case>& info) { return std::string(info.param.name); });

using ClockReadings = NetworkNamespaces;

// The send time is read before the host-name query and the boot time's clock after it: a
// host-name query held for four seconds puts them four seconds apart, and only the later
// reading gives the right boot time.
TEST_F(ClockReadings, BootTimeComesFromTheReadingAfterTheHostNameQuery)
{
    int listener = bound_socket(receiver, WHO_PORT);
    std::time_t started = std::time(nullptr);
    start_daemon({.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=uname,/clock_nanosleep",
                      "-e", "inject=uname:delay_exit=4000000",
                      "-e", "inject=/clock_nanosleep:delay_enter=1000000:retval=0", "--"}});

    std::optional<received_datagram> datagram = receive(listener);
    ASSERT_TRUE(datagram) << "nothing arrived";
    std::time_t arrived = std::time(nullptr);
    decoded_status status = decode_status(datagram->bytes);
    EXPECT_LE(status.send_time, static_cast<std::int32_t>(arrived - 3)) << "the send time was read after the query";
    EXPECT_GE(status.send_time, static_cast<std::int32_t>(started));
    EXPECT_NEAR(status.boot_time, static_cast<std::int32_t>(machine_boot_instant()), 2)
        << "the boot time was not taken from the reading after the query";
    remove_default_route();
    EXPECT_EQ(wait_for_exit().standard_error, "sendto: Network is unreachable\n");
}

}
