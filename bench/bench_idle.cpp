// Idle: what the servers do while nothing happens, and how busy the machine is.
#include <cstdio>
#include <sstream>

#include "bench/bench_options.h"
#include "bench/bench_phases.h"
#include "bench/bench_report.h"

namespace {

// The agent's threads while no client is connected, counted at the first idle measurement.
int agent_idle_threads = 0;

}  // namespace

void measure_idle(const servers_t& servers, const char* when) {
    char what[64];
    std::snprintf(what, sizeof(what), "idle %s, %ld s", when, opts.idle_seconds);
    progress(what);
    pid_t socat = servers.socat[0].pid;
    pid_t agent = servers.agent.pid;
    if (agent_idle_threads == 0) {
        agent_idle_threads = count_threads(agent);
    }
    // The threads of clients that have left are gone first.
    eventually([&] { return count_threads(agent) <= agent_idle_threads; }, 10000);
    usage_snapshot_t before[2] = {usage_snapshot({socat}), usage_snapshot({agent})};
    std::int64_t start = now_us();
    eventually([] { return false; }, opts.idle_seconds * 1000);
    double seconds = static_cast<double>(now_us() - start) / 1e6;
    thread_usage_t used[2] = {usage_between(before[0], usage_snapshot({socat})),
                              usage_between(before[1], usage_snapshot({agent}))};
    double cpu_ms[2] = {used[0].cpu_s * 1000 / seconds, used[1].cpu_s * 1000 / seconds};
    double wakeups[2] = {static_cast<double>(used[0].switches) / seconds,
                         static_cast<double>(used[1].switches) / seconds};
    char row[48];
    std::snprintf(row, sizeof(row), "idle %s: server cpu", when);
    hold_value_at_most(add_figure(row, "per s", "ms", -1, cpu_ms[0], cpu_ms[1]), 1.0,
                       "< 1 ms per s (blocks)");
    std::snprintf(row, sizeof(row), "idle %s: wake-ups", when);
    add_figure(row, "per s", "count", -1, wakeups[0], wakeups[1]);
    std::snprintf(row, sizeof(row), "idle %s: resident", when);
    add_figure(row, "total", "KiB", -1, static_cast<double>(rss_kib(socat)),
               static_cast<double>(rss_kib(agent)));
    std::snprintf(row, sizeof(row), "idle %s: threads", when);
    add_figure(row, "total", "count", -1, count_threads(socat), count_threads(agent));
}

// How busy the machine's processors are over one second, in percent, from /proc/stat: other
// work on the machine makes every figure noisier.
double machine_busy_percent() {
    auto sample = [](double* idle) {
        std::istringstream in(read_file("/proc/stat"));
        std::string cpu;
        double total = 0;
        double value = 0;
        in >> cpu;
        for (int field = 0; field < 8 && in >> value; ++field) {
            total += value;
            *idle += field == 3 || field == 4 ? value : 0;  // idle and waiting for I/O
        }
        return total;
    };
    double idle_before = 0;
    double idle_after = 0;
    double total_before = sample(&idle_before);
    pause_ms(1000);
    double total = sample(&idle_after) - total_before;
    return total > 0 ? 100 * (1 - (idle_after - idle_before) / total) : 0;
}
