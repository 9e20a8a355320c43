// The daemon as a supervisor may hand it its standard streams.

#include "tests/datagram.h"
#include "tests/namespaces.h"

#include <unistd.h>

namespace {

using HandedOver = NetworkNamespaces;

// With descriptor 0 free, the socket takes it; 0 is a descriptor like any other.
TEST_F(HandedOver, StandardInputClosedGivesTheSocketDescriptorZero)
{
    int listener = bound_socket(receiver, WHO_PORT);
    start_daemon({.standard_input_closed = true});

    std::optional<received_datagram> datagram = receive(listener);
    ASSERT_TRUE(datagram) << "nothing arrived";
    EXPECT_EQ(datagram->length, 60u);
    EXPECT_EQ(shown_host_name(decode_status(datagram->bytes)), "sender");
    char target[64] = {};
    std::string descriptor = "/proc/" + std::to_string(started_process()) + "/fd/0";
    ASSERT_GT(readlink(descriptor.c_str(), target, sizeof target - 1), 0) << "the daemon has no descriptor 0";
    EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << "descriptor 0 is " << target;
    EXPECT_EQ(stop_daemon().standard_error, "");
}

// Standard output is never flushed while the daemon runs: a pipe stays empty until the
// process ends, here by a send that fails once the route is gone.
TEST_F(HandedOver, PipeGetsTheAnnouncementOnlyAtTheEnd)
{
    int listener = bound_socket(receiver, WHO_PORT);
    start_daemon({.wrapper = SECOND_LONG_CYCLES});

    ASSERT_TRUE(receive(listener)) << "the first datagram did not arrive";
    ASSERT_TRUE(receive(listener)) << "the second datagram did not arrive";
    EXPECT_FALSE(standard_output_pending()) << "standard output was written while the daemon ran";
    remove_default_route();

    daemon_outcome outcome = wait_for_exit();
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.standard_error, "sendto: Network is unreachable\n");
    EXPECT_EQ(outcome.standard_output, "qalbot is running\n");
}

}
