// Concurrency: many clients at once on one engine.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_links.h"
#include "bench/bench_options.h"
#include "bench/bench_phases.h"
#include "bench/bench_report.h"

namespace {

// The phases of a crowd: 1 handshake, 2 round trips, 3 close. The clients wait for the phase
// to open and report when they have finished it.
struct crowd_gate_t {
    // Guards phase and finished; every wait holds it while checking and sleeps on changed.
    std::mutex lock;
    std::condition_variable changed;
    // The highest phase opened by run_crowd; 0 until the first gate_open, so clients block before
    // connecting.
    int phase = 0;
    // Indexed by phase number 1 to 3; entry 0 is never used.
    int finished[4] = {};
};

// Wakes every 200 ms even without a notify so the deadline and the stop flag are checked; false
// when either ends the wait before the phase opens.
bool gate_wait_open(crowd_gate_t& gate, int phase, std::int64_t deadline) {
    std::unique_lock<std::mutex> hold(gate.lock);
    while (gate.phase < phase) {
        if (now_us() > deadline || stopping()) {
            return false;
        }
        gate.changed.wait_for(hold, std::chrono::milliseconds(200));
    }
    return true;
}

// Each client calls this once per phase, whatever happened in it, so run_crowd's count can reach
// the number of clients.
void gate_finish(crowd_gate_t& gate, int phase) {
    std::lock_guard<std::mutex> hold(gate.lock);
    ++gate.finished[phase];
    gate.changed.notify_all();
}

// Same 200 ms slicing as gate_wait_open; false leaves fewer than count clients finished.
bool gate_wait_finished(crowd_gate_t& gate, int phase, int count, std::int64_t deadline) {
    std::unique_lock<std::mutex> hold(gate.lock);
    while (gate.finished[phase] < count) {
        if (now_us() > deadline || stopping()) {
            return false;
        }
        gate.changed.wait_for(hold, std::chrono::milliseconds(200));
    }
    return true;
}

// run_crowd opens 1, 2, 3 in that order, so the phase only grows.
void gate_open(crowd_gate_t& gate, int phase) {
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.phase = phase;
    gate.changed.notify_all();
}

struct crowd_client_t {
    bool connected = false;
    std::vector<double> round_trips;
    int failures = 0;
};

// Runs on its own thread; result points into run_crowd's vector and is written only by this thread
// until join.
void crowd_client(int target, int index, crowd_gate_t* gate, crowd_client_t* result) {
    const std::int64_t deadline = seconds_from_now(300);
    char source[24];
    std::snprintf(source, sizeof(source), "127.0.0.%d", 2 + index);
    link_t link;
    if (gate_wait_open(*gate, 1, deadline)) {
        result->connected = handshake(&link, target, stockfish_engine, source, 120) >= 0;
    }
    // A client that missed phase 1 or failed its handshake counts one failure and skips the round
    // trips.
    result->failures += result->connected ? 0 : 1;
    gate_finish(*gate, 1);
    // Round trips start only when phase 2 opens, after every handshake and the server
    // measurements.
    if (gate_wait_open(*gate, 2, deadline) && result->connected) {
        for (long i = 0; i < opts.crowd_round_trips && !stopping(); ++i) {
            double us = round_trip(link);
            if (us < 0) {
                ++result->failures;
                break;
            }
            result->round_trips.push_back(us);
        }
    }
    gate_finish(*gate, 2);
    // Holding the link until phase 3 keeps every connection open through the CPU snapshot at the
    // end of phase 2; on a missed deadline the client closes anyway.
    gate_wait_open(*gate, 3, deadline);
    end_link(link);
    gate_finish(*gate, 3);
}

// What one crowd run gives; negative values were not measured.
struct crowd_run_t {
    // -1 means not measured, which pick skips; failures is a count and starts at 0.
    double wall_s = -1;
    double handshake_s = -1;
    double round_trips_per_s = -1;
    double client_median_us = -1;
    double failures = 0;
    double cpu_ms_per_1000 = -1;
    double rss_kib_per_client = -1;
    double fds_per_client = -1;
    double threads_per_client = -1;
    std::vector<double> query_us;
};

// What the server's side holds: its processes, their resident memory (the agent's own RSS; for
// socat the proportional share of the listener and its per-connection relays), descriptors
// and threads.
struct server_usage_t {
    std::vector<pid_t> processes;
    double kib = 0;
    double fds = 0;
    double threads = 0;
};

// For socat the listener's children, its per-connection relays, are counted too, by proportional
// memory so pages they share are not counted once per process; the agent is one process measured
// by its resident memory.
server_usage_t server_usage(pid_t server, int target) {
    server_usage_t usage;
    usage.processes.push_back(server);
    if (target == via_socat) {
        for (pid_t child : children_of(server)) {
            usage.processes.push_back(child);
        }
    }
    for (pid_t pid : usage.processes) {
        usage.kib += static_cast<double>(target == via_socat ? pss_kib(pid) : rss_kib(pid));
        usage.fds += count_fds(pid);
        usage.threads += count_threads(pid);
    }
    return usage;
}

// Time from connecting to the management port to the end marker of the query answer; -1 when
// connecting, sending or the wait fails.
double query_time(std::int64_t deadline) {
    double start = precise_us();
    link_t link = open_tcp(management_port, default_source, deadline);
    if (!link.in.valid() || !send_text(link, "query") ||
        !wait_text(link, "<<<querydone\n\n", 1, deadline)) {
        return -1;
    }
    double us = precise_us() - start;
    // Closing here leaves in invalid, so the destructor's end_link sends no quit.
    link.in.reset();  // a management connection takes no "quit"
    return us;
}

crowd_run_t run_crowd(const servers_t& servers, int target, int clients, bool with_queries) {
    crowd_run_t run;
    settle(servers, target, stockfish_engine);
    pid_t server = server_of(servers, target, stockfish_engine);
    server_usage_t before;
    // Without a server pid every resource figure of this run stays -1.
    if (server > 0) {
        before = server_usage(server, target);
    }
    crowd_gate_t gate;
    // Sized before the threads start, so the pointers handed to them stay valid.
    std::vector<crowd_client_t> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(crowd_client, target, i, &gate, &results[static_cast<std::size_t>(i)]);
    }
    const std::int64_t deadline = seconds_from_now(240);
    std::int64_t start = now_us();
    gate_open(gate, 1);
    // When a client misses phase 1, all_in is false and no per-client usage, queries or CPU
    // figures are taken.
    bool all_in = gate_wait_finished(gate, 1, clients, deadline);
    std::int64_t connected = now_us();
    server_usage_t during;
    usage_snapshot_t cpu_before;
    if (server > 0 && all_in) {
        during = server_usage(server, target);
        // Example: 10000 KiB before and 14096 KiB with 64 clients connected gives 64 KiB per
        // client.
        run.rss_kib_per_client = (during.kib - before.kib) / clients;
        run.fds_per_client = (during.fds - before.fds) / clients;
        run.threads_per_client = (during.threads - before.threads) / clients;
        // Queries run while every client is connected but idle, before round trips start.
        for (long q = 0; with_queries && q < opts.queries && !stopping(); ++q) {
            double us = query_time(seconds_from_now(10));
            if (us >= 0) {
                run.query_us.push_back(us);
            }
        }
        // Taken after the queries, so their work is not charged to the round trips.
        cpu_before = usage_snapshot(during.processes);
    }
    std::int64_t round_trips_start = now_us();
    gate_open(gate, 2);
    gate_wait_finished(gate, 2, clients, deadline);
    std::int64_t end = now_us();
    if (server > 0 && all_in) {
        double cpu = usage_between(cpu_before, usage_snapshot(during.processes)).cpu_s;
        // Divides by the planned count, clients times crowd_round_trips: 8 clients x 500 = 4000
        // round trips with 0.2 s of CPU give 200 / 4 = 50 ms per 1000.
        run.cpu_ms_per_1000 =
            cpu * 1000 / (static_cast<double>(clients * opts.crowd_round_trips) / 1000);
    }
    gate_open(gate, 3);
    // Closing gets its own 60 s from now, so a late phase 2 leaves time to end the links.
    gate_wait_finished(gate, 3, clients, seconds_from_now(60));
    // Every client wait is bounded by a deadline or the stop flag, so each thread returns.
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<double> client_medians;
    double total_round_trips = 0;
    for (const crowd_client_t& result : results) {
        run.failures += result.failures;
        total_round_trips += static_cast<double>(result.round_trips.size());
        if (!result.round_trips.empty()) {
            client_medians.push_back(median(result.round_trips));
        }
    }
    run.handshake_s = static_cast<double>(connected - start) / 1e6;
    // Leaves out the gap between phases spent measuring: start 0, connected 2 s, round trips from
    // 3 s, end 10 s gives 10 - 0 - (3 - 2) = 9 s.
    run.wall_s = static_cast<double>(end - start - (round_trips_start - connected)) / 1e6;
    run.round_trips_per_s =
        total_round_trips / (static_cast<double>(end - round_trips_start) / 1e6);
    // The median of the per-client medians, so each client weighs the same whatever its count.
    run.client_median_us = median(client_medians);
    settle(servers, target, stockfish_engine);
    return run;
}

}  // namespace

void measure_crowd(const servers_t& servers, int clients) {
    char what[64];
    std::snprintf(what, sizeof(what), "%d clients x (handshake + %ld round trips), stockfish",
                  clients, opts.crowd_round_trips);
    progress(what);
    std::vector<crowd_run_t> runs[target_count];
    for (long r = 0; r < opts.crowd_runs && !stopping(); ++r) {
        for (int k = 0; k < target_count; ++k) {
            // Rotates the order each run so no target always goes first: with three targets run 1
            // runs 1, 2, 0.
            int target = static_cast<int>((r + k) % target_count);
            // Only the 64-client run on the agent times management queries, and only when a
            // management port exists.
            bool queries = clients == 64 && target == via_agent && servers.management;
            runs[target].push_back(run_crowd(servers, target, clients, queries));
        }
    }
    // The median over the runs of each figure.
    auto pick = [&](double crowd_run_t::*field, int target, bool sum = false) {
        std::vector<double> values;
        for (const crowd_run_t& run : runs[target]) {
            if (run.*field >= 0) {
                values.push_back(run.*field);
            }
        }
        if (values.empty()) {
            return -1.0;
        }
        if (sum) {
            double total = 0;
            for (double v : values) {
                total += v;
            }
            return total;
        }
        return median(values);
    };
    // Returns a pointer to the new figure so a target can be attached; with_direct false leaves
    // the direct column at -1.
    auto add = [&](const char* label, const char* stat, const char* unit,
                   double crowd_run_t::*field, bool with_direct = true, bool sum = false) {
        char row[48];
        std::snprintf(row, sizeof(row), "%d clients: %s", clients, label);
        return &add_figure(row, stat, unit, with_direct ? pick(field, via_direct, sum) : -1,
                           pick(field, via_socat, sum), pick(field, via_agent, sum));
    };
    hold_ratio_at_least_one(
        *add("round trips/s", "median", "1/s", &crowd_run_t::round_trips_per_s));
    add("wall (handshake + rt)", "median", "s", &crowd_run_t::wall_s);
    add("handshake phase", "median", "s", &crowd_run_t::handshake_s);
    add("per-client median rt", "median", "us", &crowd_run_t::client_median_us);
    // Failures are added over all runs and must total 0.
    hold_value_at_most(*add("failures", "total", "count", &crowd_run_t::failures, true, true), 0,
                       "0");
    add("server cpu / 1000 rt", "median", "ms", &crowd_run_t::cpu_ms_per_1000, false);
    // The resource and query rows belong to the 64-client crowd only.
    if (clients != 64) {
        return;
    }
    hold_value_at_most(
        *add("resident per client", "median", "KiB", &crowd_run_t::rss_kib_per_client, false), 256,
        "<= 256 KiB");
    add("descriptors per client", "median", "count", &crowd_run_t::fds_per_client, false);
    add("threads per client", "median", "count", &crowd_run_t::threads_per_client, false);
    // All answered queries of all agent runs are pooled before the median and p95.
    std::vector<double> queries;
    for (const crowd_run_t& run : runs[via_agent]) {
        queries.insert(queries.end(), run.query_us.begin(), run.query_us.end());
    }
    if (!queries.empty()) {
        add_figure("query with 64 clients", "median", "ms", -1, -1, median(queries) / 1000);
        add_figure("query with 64 clients", "p95", "ms", -1, -1, percentile(queries, 0.95) / 1000);
    } else if (servers.management) {
        note("query with 64 clients: no query was answered");
    }
}
