// Every way the real daemon can fail: the exact message, exit status 1, and what standard
// output holds. Real conditions where they can be made; injected faults only where not.

#include "tests/namespaces.h"

namespace {

enum class condition { none, port_taken, no_route };

struct failure_case {
    const char* name;
    condition before_start;
    daemon_launch launch;
    const char* standard_error;
    const char* standard_output;
};

// Makes one system call of the daemon fail as the kernel would report it.
std::vector<std::string> failing(const std::string& syscall, const std::string& error)
{
    return {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
        "-e", "inject=" + syscall + ":error=" + error, "--"};
}

const std::vector<std::string> UNPRIVILEGED = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

const failure_case failure_cases[] = {
    {"NoServiceEntry", condition::none, {.services = "login\t513/tcp\nwho\t513/tcp\n"},
        "vemfy: udp/who: unknown service\n", ""},
    {"SocketRefused", condition::none, {.wrapper = failing("socket", "EMFILE")},
        "socket: Too many open files\n", ""},
    {"BroadcastRefused", condition::none, {.wrapper = failing("setsockopt", "EPERM")},
        "setsockopt(SO_BROADCAST): Operation not permitted\n", ""},
    {"PortAlreadyTaken", condition::port_taken, {},
        "bind: Address already in use\n", ""},
    {"NotAllowedToBind", condition::none, {.wrapper = UNPRIVILEGED},
        "bind: Permission denied\n", ""},
    // The name query is the first call of the broadcast cycle, after the announcement.
    {"HostNameQueryFails", condition::none, {.wrapper = failing("uname", "EFAULT")},
        "gethostname: Bad address\n", "qalbot is running\n"},
    {"NoRouteForTheBroadcast", condition::no_route, {},
        "sendto: Network is unreachable\n", "qalbot is running\n"},
};

class Failures : public NetworkNamespaces, public testing::WithParamInterface<failure_case> {};

TEST_P(Failures, MessageExitStatusAndOutput)
{
    const failure_case& failure = GetParam();
    if (failure.before_start == condition::port_taken)
        bound_socket(sender, WHO_PORT);
    if (failure.before_start == condition::no_route)
        remove_default_route();
    int listener = bound_socket(receiver, WHO_PORT);

    start_daemon(failure.launch);
    daemon_outcome outcome = wait_for_exit();

    EXPECT_EQ(outcome.standard_error, failure.standard_error);
    EXPECT_EQ(outcome.standard_output, failure.standard_output);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_FALSE(receive(listener, 0)) << "a datagram went out although the daemon failed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Failures, testing::ValuesIn(failure_cases),
    [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

}
