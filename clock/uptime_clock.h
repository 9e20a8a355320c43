#pragma once

// The uptime clock, and the three timer operations it asks of the platform in the
// platform's own forms. The host build links a stand-in for them; a test links fakes.

#include <cstdint>

using ULONG = std::uint32_t;
using PULONG = ULONG*;
using PVOID = void*;

// The timer's 64-bit tick count, low word first.
struct QWORD {
    ULONG ulLo;
    ULONG ulHi;
};
using PQWORD = QWORD*;

constexpr ULONG NO_ERROR = 0;
// Index of the milliseconds since system start in the system-information query.
constexpr ULONG QSV_MS_COUNT = 14;

extern "C" {
ULONG DosTmrQueryFreq(PULONG frequency);
ULONG DosTmrQueryTime(PQWORD count);
ULONG DosQuerySysInfo(ULONG first_index, ULONG last_index, PVOID buffer, ULONG buffer_size);
}

// Whole seconds since system start; 0 when the platform cannot tell.
std::uint32_t uptime_seconds();
