#pragma once

// The host-status record of the who service, and the one operation that fills and sends it.

#include <netdb.h>

#include <cstddef>
#include <cstdint>

// Multi-byte fields are in network byte order. Only the part before user_entries is sent.
struct status_record {
    std::uint8_t version;
    std::uint8_t type;
    std::uint8_t reserved[2];
    std::int32_t send_time;
    std::int32_t recv_time;
    char host_name[32];
    std::int32_t load_avg[3];
    std::int32_t boot_time;
    std::uint8_t user_entries[42][24];
};

// Receivers read these offsets: a moved field must break the build, not a peer.
static_assert(offsetof(status_record, version) == 0);
static_assert(offsetof(status_record, type) == 1);
static_assert(offsetof(status_record, reserved) == 2);
static_assert(offsetof(status_record, send_time) == 4);
static_assert(offsetof(status_record, recv_time) == 8);
static_assert(offsetof(status_record, host_name) == 12);
static_assert(offsetof(status_record, load_avg) == 44);
static_assert(offsetof(status_record, boot_time) == 56);
static_assert(offsetof(status_record, user_entries) == 60);
static_assert(sizeof(status_record) == 1068);

constexpr std::size_t STATUS_DATAGRAM_SIZE = offsetof(status_record, user_entries);
constexpr unsigned BROADCAST_INTERVAL = 180;

// The services-database entry of who/udp; its port is kept in network byte order.
extern servent* service_entry;
// Bound to the service port with broadcasting allowed; every packet leaves through it.
extern int broadcast_socket;

// Builds one status packet and broadcasts it; ends the process on any failure.
void send_status();

// The one way this program fails: the label and the error text, then exit status 1.
[[noreturn]] void fatal(const char* label);
