// The clock, waits and percentiles.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

std::int64_t now_us();
// The same clock to the nanosecond, in microseconds: for the figures.
double precise_us();
std::int64_t seconds_from_now(long seconds);
void pause_ms(long ms);
// Polls a condition every 20 ms until it holds, the limit passes or a stop is asked for.
bool eventually(const std::function<bool()>& condition, long limit_ms);
// Linear interpolation between the closest ranks; 0 for no samples.
double percentile(std::vector<double> samples, double fraction);
double median(const std::vector<double>& samples);
