#pragma once

// Reads a host-status datagram byte by byte, independent of the daemon's own record.

#include <cstddef>
#include <cstdint>
#include <string>

struct decoded_status {
    unsigned version;
    unsigned type;
    unsigned reserved;
    std::int32_t send_time;
    std::int32_t recv_time;
    std::string host_name_field;  // all 32 bytes, zeros included
    std::int32_t load_avg[3];
    std::int32_t boot_time;
};

inline std::int32_t big_endian_word(const unsigned char* bytes)
{
    return static_cast<std::int32_t>(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16
        | std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]});
}

inline decoded_status decode_status(const unsigned char* bytes)
{
    decoded_status status;
    status.version = bytes[0];
    status.type = bytes[1];
    status.reserved = unsigned{bytes[2]} << 8 | bytes[3];
    status.send_time = big_endian_word(bytes + 4);
    status.recv_time = big_endian_word(bytes + 8);
    status.host_name_field.assign(reinterpret_cast<const char*>(bytes + 12), 32);
    for (int i = 0; i < 3; ++i)
        status.load_avg[i] = big_endian_word(bytes + 44 + 4 * i);
    status.boot_time = big_endian_word(bytes + 56);
    return status;
}

// The name as a receiver shows it: up to the first zero byte.
inline std::string shown_host_name(const decoded_status& status)
{
    return status.host_name_field.substr(0, status.host_name_field.find('\0'));
}
