// Time that only goes forward, for waits and durations: a clock set back or forward while a
// device is being served changes neither.
#pragma once

#include <time.h>

inline long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
