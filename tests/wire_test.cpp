// The real daemon broadcasting inside throwaway namespaces, and what a receiver on the
// other end of the link gets.

#include "tests/datagram.h"
#include "tests/namespaces.h"

#include <arpa/inet.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// The kernel's own boot time, in whole seconds.
long kernel_boot_time()
{
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);)
        if (line.rfind("btime ", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Checks everything but the host name, which each case gives.
void expect_status_datagram(const received_datagram& datagram, unsigned port, std::time_t sent_after)
{
    EXPECT_EQ(datagram.length, 60u);
    EXPECT_EQ(datagram.bytes[60], 0xA5) << "bytes written past the datagram";
    EXPECT_STREQ(inet_ntoa(datagram.destination), "255.255.255.255");
    EXPECT_STREQ(inet_ntoa(datagram.source.sin_addr), SENDER_ADDRESS);
    EXPECT_EQ(ntohs(datagram.source.sin_port), port) << "packets must leave from the service port";

    decoded_status status = decode_status(datagram.bytes);
    EXPECT_EQ(status.version, 1u);
    EXPECT_EQ(status.type, 1u);
    EXPECT_EQ(status.reserved, 0u);
    EXPECT_GE(status.send_time, static_cast<std::int32_t>(sent_after));
    EXPECT_LE(status.send_time, static_cast<std::int32_t>(std::time(nullptr)));
    EXPECT_EQ(status.recv_time, 0);
    for (std::int32_t load : status.load_avg)
        EXPECT_EQ(load, 0);
    // Both are whole seconds read at different instants.
    EXPECT_NEAR(status.boot_time, kernel_boot_time(), 2);
}

struct host_name_case {
    const char* name;
    std::string host_name;
    std::string sent_field;  // all 32 bytes
};

std::string field(const std::string& text)
{
    return text + std::string(32 - text.size(), '\0');
}

const std::string ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

const host_name_case host_name_cases[] = {
    {"Plain", "alpha", field("alpha")},
    {"UpToTheFirstDot", "alpha.lab.example", field("alpha")},
    {"LeadingDotSendsNoName", ".lab.example", field("")},
    {"ThirtyOneBytesWhole", ALPHABET.substr(0, 31), field(ALPHABET.substr(0, 31))},
    {"ThirtyTwoBytesCut", ALPHABET.substr(0, 32), field(ALPHABET.substr(0, 31))},
    {"FortyBytesCut", ALPHABET.substr(0, 40), field(ALPHABET.substr(0, 31))},
    {"DotPastTheCut", ALPHABET.substr(0, 35) + ".example", field(ALPHABET.substr(0, 31))},
    {"LongestTheKernelAllows", ALPHABET.substr(0, 64), field(ALPHABET.substr(0, 31))},
    // Bytes above 127 are negative where char is signed (x86) and not where it is unsigned (ARM).
    {"BytesAbove127Unchanged", "h\xc3\xb4te-\xff.lan", field("h\xc3\xb4te-\xff")},
};

class HostNames : public NetworkNamespaces, public testing::WithParamInterface<host_name_case> {};

TEST_P(HostNames, OneDatagramWithEveryField)
{
    int listener = bound_socket(receiver, WHO_PORT);
    std::time_t started = std::time(nullptr);
    start_daemon({.host_name = GetParam().host_name});

    std::optional<received_datagram> datagram = receive(listener);
    ASSERT_TRUE(datagram) << "nothing arrived";
    expect_status_datagram(*datagram, WHO_PORT, started);
    EXPECT_EQ(decode_status(datagram->bytes).host_name_field, GetParam().sent_field);

    daemon_outcome outcome = stop_daemon();
    EXPECT_EQ(outcome.standard_error, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostNames, testing::ValuesIn(host_name_cases),
    [](const testing::TestParamInfo<host_name_case>& info) { return std::string(info.param.name); });

using ServicePort = NetworkNamespaces;

// The port is whatever the services database says, for the bind and the destination alike.
TEST_F(ServicePort, ComesFromTheServicesDatabase)
{
    int usual_port = bound_socket(receiver, WHO_PORT);
    int listed_port = bound_socket(receiver, 6513);
    std::time_t started = std::time(nullptr);
    start_daemon({.services = "login\t513/tcp\nwho\t6513/udp\twhod\n"});

    std::optional<received_datagram> datagram = receive(listed_port);
    ASSERT_TRUE(datagram) << "nothing arrived on the listed port";
    expect_status_datagram(*datagram, 6513, started);
    EXPECT_FALSE(receive(usual_port, 1)) << "a datagram went to the usual port instead";
}

using CommandLine = NetworkNamespaces;

// The program reads no arguments: these would change something in most daemons.
TEST_F(CommandLine, ArgumentsChangeNothing)
{
    int listener = bound_socket(receiver, WHO_PORT);
    std::time_t started = std::time(nullptr);
    start_daemon({.host_name = "alpha.lab", .arguments = {"--help", "-p", "6513", "-i", "1"}});

    std::optional<received_datagram> datagram = receive(listener);
    ASSERT_TRUE(datagram) << "nothing arrived";
    expect_status_datagram(*datagram, WHO_PORT, started);
    EXPECT_EQ(shown_host_name(decode_status(datagram->bytes)), "alpha");
    daemon_outcome outcome = stop_daemon();
    EXPECT_EQ(outcome.standard_error, "");
}

// Which way the limited broadcast leaves a host with two networks: the route for
// 255.255.255.255 decides, and only that interface carries it.
enum class broadcast_route { default_to_first, host_route_to_first_alone, host_route_to_second };

struct route_case {
    const char* name;
    broadcast_route route;
    bool reaches_first;  // the receiver on the first network; otherwise the second network's peer
};

const route_case route_cases[] = {
    {"DefaultRouteTakesIt", broadcast_route::default_to_first, true},
    {"HostRouteAloneIsEnough", broadcast_route::host_route_to_first_alone, true},
    {"HostRouteWinsOverTheDefault", broadcast_route::host_route_to_second, false},
};

class Routes : public NetworkNamespaces, public testing::WithParamInterface<route_case> {};

TEST_P(Routes, OnlyTheRoutedInterfaceCarriesIt)
{
    const std::string second = add_second_network();
    switch (GetParam().route) {
    case broadcast_route::default_to_first:
        break;
    case broadcast_route::host_route_to_first_alone: {
        // The README's host route, on the link it names: the sender's is eth0.
        const std::vector<std::string> route = readme_commands("route");
        ASSERT_FALSE(route.empty()) << QALBOT_README << " has no block marked \"test: route\"";
        remove_default_route();
        for (const std::string& command : route)
            ASSERT_EQ(run_command(in_namespace(sender, {"sh", "-c", command})), 0) << command;
        break;
    }
    case broadcast_route::host_route_to_second:
        sender_ip({"route", "add", "255.255.255.255/32", "dev", second_link});
        break;
    }
    int first = bound_socket(receiver, WHO_PORT);
    int other = bound_socket(second, WHO_PORT);
    start_daemon({});

    int expected = GetParam().reaches_first ? first : other;
    int unexpected = GetParam().reaches_first ? other : first;
    std::optional<received_datagram> datagram = receive(expected);
    ASSERT_TRUE(datagram) << "nothing arrived on the routed network";
    EXPECT_EQ(datagram->length, 60u);
    EXPECT_STREQ(inet_ntoa(datagram->destination), "255.255.255.255");
    EXPECT_STREQ(inet_ntoa(datagram->source.sin_addr), GetParam().reaches_first ? SENDER_ADDRESS : SECOND_SENDER_ADDRESS);
    EXPECT_FALSE(receive(unexpected, 1)) << "the datagram left through the other interface too";
    EXPECT_EQ(stop_daemon().standard_error, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Routes, testing::ValuesIn(route_cases),
    [](const testing::TestParamInfo<route_case>& info) { return std::string(info.param.name); });

}
