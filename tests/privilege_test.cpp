// The installed daemon with the privilege its unit grants, and without it: an unprivileged
// user needs CAP_NET_BIND_SERVICE for the service port, and nothing more.

#include "tests/datagram.h"
#include "tests/namespaces.h"

#include <cstdlib>

namespace {

// A user of the range that systemd gives dynamic users, with no supplementary groups.
std::vector<std::string> unprivileged_user(const std::string& capabilities)
{
    return {"setpriv", "--reuid=61234", "--regid=61234", "--clear-groups", "--no-new-privs",
        "--inh-caps=-all" + capabilities, "--ambient-caps=-all" + capabilities,
        "--bounding-set=-all" + capabilities, "--"};
}

std::string installed_program()
{
    const char* installed = std::getenv("QALBOT_INSTALLED");
    return installed != nullptr ? installed : "";
}

using Privilege = NetworkNamespaces;

TEST_F(Privilege, BindingTheServicePortIsEnough)
{
    ASSERT_NE(installed_program(), "") << "QALBOT_INSTALLED names no installed binary";
    int listener = bound_socket(receiver, WHO_PORT);
    start_daemon({.wrapper = unprivileged_user(",+net_bind_service"), .program = installed_program()});

    std::optional<received_datagram> datagram = receive(listener);
    ASSERT_TRUE(datagram) << "nothing arrived";
    EXPECT_EQ(datagram->length, 60u);
    EXPECT_EQ(ntohs(datagram->source.sin_port), WHO_PORT);
    EXPECT_EQ(shown_host_name(decode_status(datagram->bytes)), "sender");
    EXPECT_EQ(stop_daemon().standard_error, "");
}

TEST_F(Privilege, IsNeeded)
{
    ASSERT_NE(installed_program(), "") << "QALBOT_INSTALLED names no installed binary";
    start_daemon({.wrapper = unprivileged_user(""), .program = installed_program()});

    daemon_outcome outcome = wait_for_exit();
    EXPECT_EQ(outcome.standard_error, "bind: Permission denied\n");
    EXPECT_EQ(outcome.standard_output, "");
    EXPECT_EQ(outcome.exit_status, 1);
}

}
