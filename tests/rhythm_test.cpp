// The broadcast loop, without waiting three minutes a cycle: under strace every sleep returns
// at once.

#include "tests/datagram.h"
#include "tests/namespaces.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

// The digits that follow the first occurrence of the marker, or "?" when there is none.
std::string number_after(const std::string& line, const std::string& marker)
{
    std::size_t at = line.find(marker);
    if (at == std::string::npos)
        return "?";
    at += marker.size();
    return line.substr(at, line.find_first_not_of("0123456789", at) - at);
}

bool has(const std::string& line, const std::string& text)
{
    return line.find(text) != std::string::npos;
}

// What a call returned: strace aligns it after the call, so it is read from the right.
std::string result_of(const std::string& line)
{
    std::size_t equals = line.rfind(" = ");
    return equals == std::string::npos ? "?" : line.substr(equals + 3);
}

// The daemon's calls, in order, reduced to what the rhythm is made of.
std::vector<std::string> calls_in(const std::string& log)
{
    std::vector<std::string> calls;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (has(line, R"(write(1, "qalbot is running\n", 18))") && result_of(line) == "18")
            calls.push_back("announce");
        else if (has(line, "sendto(") && has(line, R"(, 60, 0, {sa_family=AF_INET, )")
            && has(line, R"(sin_addr=inet_addr("255.255.255.255")}, 16))"))
            calls.push_back("send to " + number_after(line, "sin_port=htons(") + (result_of(line) == "60" ? "" : " failed"));
        else if (has(line, "clock_nanosleep") && has(line, "(CLOCK_REALTIME, 0, {"))
            calls.push_back("sleep " + number_after(line, "tv_sec=") + "." + number_after(line, "tv_nsec="));
        else if (has(line, "sendto(") || has(line, "nanosleep"))
            calls.push_back("unexpected: " + line);
    }
    return calls;
}

using BroadcastLoop = NetworkNamespaces;

// The fourth send is made to fail, so that the daemon ends by itself.
TEST_F(BroadcastLoop, SendsAtOnceThenAfterEverySleepOf180Seconds)
{
    int listener = bound_socket(receiver, WHO_PORT);
    const std::string log = scratch_file("calls");
    start_daemon({.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=write,sendto,/clock_nanosleep",
                      "-e", "inject=/clock_nanosleep:retval=0", "-e", "inject=sendto:error=ENETUNREACH:when=4",
                      "--"},
        .output_to_terminal = true});
    daemon_outcome outcome = wait_for_exit();

    EXPECT_EQ(outcome.standard_output, "qalbot is running\n");
    EXPECT_EQ(outcome.standard_error, "sendto: Network is unreachable\n");
    EXPECT_EQ(outcome.exit_status, 1);
    const std::vector<std::string> expected = {"announce", "send to 513", "sleep 180.0", "send to 513",
        "sleep 180.0", "send to 513", "sleep 180.0", "send to 513 failed"};
    EXPECT_EQ(calls_in(log), expected);

    for (int n = 1; n <= 3; ++n) {
        std::optional<received_datagram> datagram = receive(listener, 1);
        ASSERT_TRUE(datagram) << "datagram " << n << " did not arrive";
        EXPECT_EQ(datagram->length, 60u);
        EXPECT_EQ(shown_host_name(decode_status(datagram->bytes)), "sender");
    }
    EXPECT_FALSE(receive(listener, 0)) << "more datagrams than sends";
}

// The process state letter: 't' or 'T' once it is stopped.
char state_of(pid_t process)
{
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t after_name = line.rfind(") ");
    return after_name == std::string::npos ? '?' : line[after_name + 2];
}

// The name is read anew for every packet, and nothing of a longer one is left in a later one.
// Every sleep returns at once and stops the daemon, so that the name changes while it waits.
TEST_F(BroadcastLoop, EachPacketCarriesTheNameOfItsOwnCycle)
{
    int listener = bound_socket(receiver, WHO_PORT);
    const std::string long_name = "a-rather-long-host-name-of-31-b";
    start_daemon({.host_name = long_name,
        .wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=/clock_nanosleep",
            "-e", "inject=/clock_nanosleep:retval=0:signal=SIGSTOP", "--"}});

    std::optional<received_datagram> first = receive(listener);
    ASSERT_TRUE(first) << "the first datagram did not arrive";
    EXPECT_EQ(shown_host_name(decode_status(first->bytes)), long_name);

    pid_t daemon = 0;
    for (int tries = 0; tries < 3000 && (daemon == 0 || (state_of(daemon) != 't' && state_of(daemon) != 'T')); ++tries) {
        daemon = only_child(started_process());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(daemon, 0) << "the daemon did not stop after its first sleep";
    ASSERT_EQ(run_command({"nsenter", "--target", std::to_string(daemon), "--uts", "--", "hostname", "ab"}), 0);
    kill(daemon, SIGCONT);

    std::optional<received_datagram> second = receive(listener);
    ASSERT_TRUE(second) << "the second datagram did not arrive";
    EXPECT_EQ(decode_status(second->bytes).host_name_field, "ab" + std::string(30, '\0'));
    EXPECT_EQ(second->length, 60u);
    // It has stopped again after its second send, where its tracer's SIGTERM cannot reach it.
    kill(daemon, SIGKILL);
}

}
