// who-listen PORT: prints every host-status datagram that reaches this namespace on PORT,
// decoded, until it is stopped. The demo runs it beside the daemon.

#include "tests/datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// Binds a UDP socket to the given port, then receives one datagram at a time, checks its length,
// decodes it and prints one line, with its two times turned into text here. Each line is flushed,
// so a pipe gets it at once. Only a failed receive ends the loop, with status 1.
static std::string utc(std::int32_t seconds)
{
    // The unsigned step keeps times past 2^31 - 1 from turning negative: a field of -2147483648
    // becomes 2147483648, in 2038 and not 1901.
    std::time_t when = static_cast<std::time_t>(static_cast<std::uint32_t>(seconds));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&when));
    return text;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: who-listen PORT\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("who-listen");
        return 1;
    }
    std::printf("listening on udp port %s\n", argv[1]);
    std::fflush(stdout);
    for (;;) {
        unsigned char bytes[1500];
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        ssize_t length = recvfrom(listener, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&source), &source_length);
        if (length < 0) {
            std::perror("who-listen");
            return 1;
        }
        // decode_status takes no length and reads through byte 59, so a shorter datagram must not
        // reach it.
        if (length < 60) {
            std::printf("%s:%u sent %zd bytes, too short for a status packet\n", inet_ntoa(source.sin_addr),
                ntohs(source.sin_port), length);
        } else {
            decoded_status status = decode_status(bytes);
            std::printf("%s:%u  host \"%s\"  sent %s  booted %s  (%zd bytes, version %u, type %u)\n",
                inet_ntoa(source.sin_addr), ntohs(source.sin_port), shown_host_name(status).c_str(),
                utc(status.send_time).c_str(), utc(status.boot_time).c_str(), length, status.version, status.type);
        }
        std::fflush(stdout);
    }
}
