// qalbot: announces this host to the local network with a who-service status packet
// every BROADCAST_INTERVAL seconds, until it is stopped from outside.

#include "daemon/status_packet.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Sets up one broadcast socket on the service port and leaves it, with the service entry, in the
// two globals that send_status reads in every cycle. A setup step that fails ends the process with
// status 1 before the announcement, so the loop can rely on both.
servent* service_entry;
int broadcast_socket;

int main()
{
    service_entry = getservbyname("who", "udp");
    if (service_entry == nullptr) {
        std::fprintf(stderr, "vemfy: udp/who: unknown service\n");
        std::exit(1);
    }

    broadcast_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (broadcast_socket < 0)
        fatal("socket");

    std::int32_t broadcast_switch = 1;
    if (setsockopt(broadcast_socket, SOL_SOCKET, SO_BROADCAST, &broadcast_switch, sizeof broadcast_switch) < 0)
        fatal("setsockopt(SO_BROADCAST)");

    sockaddr_in bind_address;
    std::memset(&bind_address, 0, sizeof bind_address);
    bind_address.sin_family = AF_INET;
    // s_port is already in network byte order, so htons must not be applied; the zeroed address
    // binds every local interface.
    bind_address.sin_port = static_cast<in_port_t>(service_entry->s_port);
    if (bind(broadcast_socket, reinterpret_cast<const sockaddr*>(&bind_address), sizeof bind_address) < 0)
        fatal("bind");

    std::printf("%s", "qalbot is running\n");

    for (;;) {
        send_status();
        sleep(BROADCAST_INTERVAL);
    }
}
