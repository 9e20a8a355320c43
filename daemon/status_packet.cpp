#include "daemon/status_packet.h"

#include "clock/uptime_clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Reused by every cycle, so that the loop never allocates.
static status_record status_packet;
// The query is given one byte less than this, so the name in it is always terminated.
static char host_name_buffer[120];

void fatal(const char* label)
{
    std::perror(label);
    std::exit(1);
}

static std::int32_t wire_word(std::uint32_t value)
{
    return static_cast<std::int32_t>(htonl(value));
}

void send_status()
{
    std::memset(&status_packet, 0, sizeof status_packet);
    status_packet.version = 1;
    status_packet.type = 1;
    status_packet.send_time = wire_word(static_cast<std::uint32_t>(std::time(nullptr)));

    if (gethostname(host_name_buffer, sizeof host_name_buffer - 1) < 0)
        fatal("gethostname");
    if (char* dot = std::strchr(host_name_buffer, '.'))
        *dot = '\0';
    std::strncpy(status_packet.host_name, host_name_buffer, sizeof status_packet.host_name - 1);
    status_packet.host_name[sizeof status_packet.host_name - 1] = '\0';

    for (std::int32_t& load : status_packet.load_avg)
        load = wire_word(0);

    // The clock is read before the uptime, a reading of its own.
    std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
    status_packet.boot_time = wire_word(now - uptime_seconds());

    sockaddr_in destination;
    std::memset(&destination, 0, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = static_cast<in_port_t>(service_entry->s_port);
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);

    if (sendto(broadcast_socket, &status_packet, STATUS_DATAGRAM_SIZE, 0,
            reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == -1)
        fatal("sendto");
}
