// Every way the real daemon can fail: the exact message, exit status 1, what standard output
// holds, and from a trace that no step is retried and nothing follows the failure. Real
// conditions where they can be made; faults injected with strace only where not.

#include "tests/namespaces.h"

#include <cstdlib>
#include <fstream>

namespace {

enum class condition { none, port_taken, not_permitted, no_route, firewall };

struct failure_case {
    const char* name;
    condition before_start;
    const char* injected_fault;  // strace's SYSCALL:error=ERRNO, or "" for none
    const char* services;
    const char* standard_error;
    const char* standard_output;
    const char* calls;  // the daemon's socket calls and host-name queries, in order
};

const char* const WHO = "who\t513/udp\twhod\n";

const failure_case failure_cases[] = {
    {"NoServiceEntry", condition::none, "", "login\t513/tcp\nwho\t513/tcp\n",
        "vemfy: udp/who: unknown service\n", "", ""},
    {"SocketRefused", condition::none, "socket:error=EMFILE", WHO,
        "socket: Too many open files\n", "", "socket"},
    {"BroadcastRefused", condition::none, "setsockopt:error=EPERM", WHO,
        "setsockopt(SO_BROADCAST): Operation not permitted\n", "", "socket setsockopt"},
    {"PortAlreadyTaken", condition::port_taken, "", WHO,
        "bind: Address already in use\n", "", "socket setsockopt bind"},
    {"NotAllowedToBind", condition::not_permitted, "", WHO,
        "bind: Permission denied\n", "", "socket setsockopt bind"},
    // The name query is the first call of the broadcast cycle, after the announcement.
    {"HostNameQueryFails", condition::none, "uname:error=EFAULT", WHO,
        "gethostname: Bad address\n", "qalbot is running\n", "socket setsockopt bind uname"},
    {"NoRouteForTheBroadcast", condition::no_route, "", WHO,
        "sendto: Network is unreachable\n", "qalbot is running\n", "socket setsockopt bind uname sendto"},
    {"FirewallDropsTheSend", condition::firewall, "", WHO,
        "sendto: Operation not permitted\n", "qalbot is running\n", "socket setsockopt bind uname sendto"},
};

// The calls of interest in a trace, by name, from the daemon's socket on: an emulator asks
// for the host's name at its own start, and the C library may try sockets of other kinds.
std::string calls_in(const std::string& log)
{
    std::string calls;
    bool socket_opened = false;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::string name = line.substr(0, line.find('('));
        if (name == "socket") {
            if (line.find("AF_INET,") == std::string::npos)
                continue;
            socket_opened = true;
        }
        if (socket_opened)
            calls += (calls.empty() ? "" : " ") + name;
    }
    return calls;
}

class Failures : public NetworkNamespaces, public testing::WithParamInterface<failure_case> {
protected:
    // A host firewall in the sender's namespace that drops what is sent to the service port.
    void drop_outgoing_service_datagrams()
    {
        if (run_command({"nft", "--version"}) != 0) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << "needs nft (a skip counts as a failure in CI)";
            }
            GTEST_SKIP() << "needs nft";
        }
        ASSERT_EQ(run_command(in_namespace(sender, {"nft",
                      "add table inet qalbot_test; "
                      "add chain inet qalbot_test output { type filter hook output priority 0; }; "
                      "add rule inet qalbot_test output udp dport 513 drop"})),
            0);
    }
};

TEST_P(Failures, MessageExitStatusOutputAndCalls)
{
    const failure_case& failure = GetParam();
    if (failure.before_start == condition::port_taken)
        bound_socket(sender, WHO_PORT);
    if (failure.before_start == condition::no_route)
        remove_default_route();
    if (failure.before_start == condition::firewall) {
        ASSERT_NO_FATAL_FAILURE(drop_outgoing_service_datagrams());
        if (IsSkipped())
            return;
    }
    int listener = bound_socket(receiver, WHO_PORT);

    const std::string log = scratch_file("calls");
    daemon_launch launch = {.services = failure.services,
        .wrapper = {"strace", "-qq", "-o", log, "-e", "trace=socket,setsockopt,bind,uname,sendto"}};
    if (*failure.injected_fault != '\0')
        launch.wrapper.insert(launch.wrapper.end(), {"-e", std::string("inject=") + failure.injected_fault});
    launch.wrapper.push_back("--");
    if (failure.before_start == condition::not_permitted)
        launch.wrapper.insert(launch.wrapper.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});

    start_daemon(launch);
    daemon_outcome outcome = wait_for_exit();

    EXPECT_EQ(outcome.standard_error, failure.standard_error);
    EXPECT_EQ(outcome.standard_output, failure.standard_output);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(calls_in(log), failure.calls);
    EXPECT_FALSE(receive(listener, 0)) << "a datagram went out although the daemon failed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Failures, testing::ValuesIn(failure_cases),
    [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

// The README's remedy for a host firewall that drops the datagrams, run as the README gives
// it, against the two ways a chain drops them: by a rule, and by its policy.
struct firewall_case {
    const char* name;
    const char* firewall;  // nft commands, in the table Debian's /etc/nftables.conf defines
};

const firewall_case firewall_cases[] = {
    {"DropRule",
        "add table inet filter; "
        "add chain inet filter output { type filter hook output priority 0; policy accept; }; "
        "add rule inet filter output udp dport 513 drop"},
    {"DropPolicy",
        "add table inet filter; "
        "add chain inet filter output { type filter hook output priority 0; policy drop; }"},
};

class FirewallRemedy : public NetworkNamespaces, public testing::WithParamInterface<firewall_case> {};

TEST_P(FirewallRemedy, TheReadmesCommandLetsItSend)
{
    if (run_command({"nft", "--version"}) != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "needs nft (a skip counts as a failure in CI)";
        GTEST_SKIP() << "needs nft";
    }
    const std::vector<std::string> remedy = readme_commands("firewall");
    ASSERT_FALSE(remedy.empty()) << QALBOT_README << " has no block marked \"test: firewall\"";
    ASSERT_EQ(run_command(in_namespace(sender, {"nft", GetParam().firewall})), 0);
    int listener = bound_socket(receiver, WHO_PORT);

    start_daemon({});
    daemon_outcome dropped = wait_for_exit();
    ASSERT_EQ(dropped.standard_error, "sendto: Operation not permitted\n") << "the firewall does not drop it";

    for (const std::string& command : remedy)
        ASSERT_EQ(run_command(in_namespace(sender, {"sh", "-c", command})), 0) << command;
    start_daemon({});
    std::optional<received_datagram> datagram = receive(listener);
    daemon_outcome outcome = stop_daemon();
    ASSERT_TRUE(datagram.has_value()) << "nothing was sent after the README's firewall block";
    EXPECT_EQ(datagram->length, 60u);
    EXPECT_EQ(outcome.standard_error, "") << "after the README's firewall block";
}

INSTANTIATE_TEST_SUITE_P(Cases, FirewallRemedy, testing::ValuesIn(firewall_cases),
    [](const testing::TestParamInfo<firewall_case>& info) { return std::string(info.param.name); });

}
