#pragma once

// Scripted answers for the platform's timer operations, and a log of the calls made.

#include "clock/uptime_clock.h"

#include <string>

constexpr ULONG FAILS = 1;

struct platform_answers {
    ULONG frequency_result = NO_ERROR;
    ULONG frequency = 1000000;
    // What a failing frequency query leaves in the word it was given; 0 leaves it alone.
    ULONG frequency_left_by_failure = 0;
    ULONG tick_result = NO_ERROR;
    std::uint64_t ticks = 0;
    ULONG milliseconds_result = NO_ERROR;
    ULONG milliseconds = 0;
};

// What the next calls answer.
extern platform_answers fake_answers;
// The calls made since it was last cleared, as "freq", "time" and "ms", separated by blanks.
// A millisecond query with other arguments than the clock must give is logged as "ms?".
extern std::string fake_calls;
