// Preloaded into the daemon by bench/footprint. Its sleep returns at once, after a sleep of
// no length that keeps the system call in the counts, and the process ends at the sleep
// numbered QALBOT_BENCH_CYCLES, after that many broadcast cycles. It needs nothing but libc,
// so that it adds no library of its own to what is measured.

#include <cstdlib>
#include <ctime>

extern "C" unsigned sleep(unsigned)
{
    static unsigned long cycles_done;
    static unsigned long cycles_wanted;
    if (cycles_wanted == 0) {
        const char* cycles = std::getenv("QALBOT_BENCH_CYCLES");
        cycles_wanted = cycles != nullptr ? std::strtoul(cycles, nullptr, 10) : 1;
    }
    if (++cycles_done >= cycles_wanted)
        std::exit(0);
    timespec no_time = {0, 0};
    clock_nanosleep(CLOCK_REALTIME, 0, &no_time, nullptr);
    return 0;
}
