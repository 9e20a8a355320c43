/*
 * Each timer operation first logs its call in fake_calls, then answers from fake_answers. Output
 * words are written only on success, except that a failing frequency query can be told to leave a
 * value behind. Both globals keep their contents between calls, so a fresh scenario has to reset
 * them.
 */
#include "tests/fake_timer.h"

#include <cstring>

platform_answers fake_answers;
std::string fake_calls;

static void log_call(const char* name)
{
    if (!fake_calls.empty())
        fake_calls += ' ';
    fake_calls += name;
}

ULONG DosTmrQueryFreq(PULONG frequency)
{
    log_call("freq");
    if (fake_answers.frequency_result == NO_ERROR)
        *frequency = fake_answers.frequency;
    else if (fake_answers.frequency_left_by_failure != 0)
        *frequency = fake_answers.frequency_left_by_failure;
    return fake_answers.frequency_result;
}

ULONG DosTmrQueryTime(PQWORD count)
{
    log_call("time");
    if (fake_answers.tick_result == NO_ERROR) {
        // Low word first: 4294967297 ticks give ulLo 1 and ulHi 1.
        count->ulLo = static_cast<ULONG>(fake_answers.ticks);
        count->ulHi = static_cast<ULONG>(fake_answers.ticks >> 32);
    }
    return fake_answers.tick_result;
}

ULONG DosQuerySysInfo(ULONG first_index, ULONG last_index, PVOID buffer, ULONG buffer_size)
{
    if (first_index != QSV_MS_COUNT || last_index != QSV_MS_COUNT || buffer_size != 4) {
        log_call("ms?");
        return FAILS;
    }
    log_call("ms");
    if (fake_answers.milliseconds_result == NO_ERROR)
        std::memcpy(buffer, &fake_answers.milliseconds, sizeof fake_answers.milliseconds);
    return fake_answers.milliseconds_result;
}
