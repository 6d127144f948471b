#include "bench/bench_stats.h"

#include <time.h>

#include <algorithm>

#include "bench/bench_options.h"

std::int64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The same clock to the nanosecond, in microseconds: for the figures.
double precise_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::int64_t seconds_from_now(long seconds) {
    return now_us() + seconds * 1000000;
}

void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// Polls a condition every 20 ms until it holds, the limit passes or a stop is asked for.
bool eventually(const std::function<bool()>& condition, long limit_ms) {
    std::int64_t end = now_us() + limit_ms * 1000;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (now_us() > end || stopping()) {
            return false;
        }
        pause_ms(20);
    }
}

// Linear interpolation between the closest ranks; 0 for no samples.
double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    double rank = fraction * static_cast<double>(samples.size() - 1);
    std::size_t low = static_cast<std::size_t>(rank);
    std::size_t high = std::min(low + 1, samples.size() - 1);
    double weight = rank - static_cast<double>(low);
    return samples[low] * (1 - weight) + samples[high] * weight;
}

double median(const std::vector<double>& samples) {
    return percentile(samples, 0.5);
}
