// The broadcast loop's rhythm, without waiting three minutes a cycle: under strace every
// sleep returns at once, and the fourth send is made to fail so that the daemon ends.

#include "tests/datagram.h"
#include "tests/namespaces.h"

#include <fstream>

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

}
