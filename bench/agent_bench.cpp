// agent_bench: Agent Server measured side by side with the engine run directly over pipes (the
// physical limit) and with a plain TCP relay that starts one engine per connection (socat), in
// one run on one machine. Prints a table of medians and tails with the ratio Agent Server / socat
// for each figure and the target it is held to, and writes the same as JSON.
//
// Everything runs on loopback. The real agent binary runs in a fresh temporary working directory
// with its own orvane_agent.conf; every process the benchmark starts is ended by its pid, every
// loop is bounded in count and every wait in time, and the temporary directory is removed.
//
//   agent_bench [--quick] [--json=PATH] [--NAME=N ...] [--agent=PATH] [--test-engine=PATH]
//               [--stockfish=PATH] [--socat=PATH] [--haproxy=PATH] [--only=GROUP,...]
//
// Groups: idle, handshake, round-trip, haproxy (handshake and round trip through HAProxy, in
// front of the agent and of socat), policy (handshake and round trip under a club's policy file
// and under the transparent one), burst, writes, exchange, crowd (8 and 64 clients);
// --only runs some of them, e.g. to profile the server through one long row.
//
// Counts, with the full run's defaults (--quick lowers them; a later option wins):
//   --handshakes=30 --small-handshakes=60 --round-trips=1000 --bursts=30 --searches=10
//   --big-writes=30 --many-writes=30 --crowd-runs=3 --crowd-round-trips=500 --queries=20
//   --idle-seconds=5 --nodes=500000 --big-bytes=1048576 --many-lines=1000 --exchanges=200
//
// The parts: bench_options (the command line), bench_stats (clock and percentiles),
// bench_report (the figures, the table and the JSON), bench_system (descriptors, /proc and
// processes), bench_servers (socat and the agent), bench_links (one client's conversation with
// one engine), and the phases of a run (bench_phases.h): bench_rows, bench_crowd, bench_idle.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "bench/bench_options.h"
#include "bench/bench_phases.h"
#include "bench/bench_report.h"

namespace {

int run_benchmark() {
    servers_t servers;
    if (!start_servers(&servers)) {
        return 1;
    }
    std::fprintf(stderr, "agent pid %d in %s; socat pids %d %d\n", servers.agent.pid,
                 servers.agent_dir.c_str(), servers.socat[0].pid, servers.socat[1].pid);
    busy_at_start = machine_busy_percent();
    if (busy_at_start > 10) {
        char text[96];
        std::snprintf(text, sizeof(text), "the machine was %.0f%% busy before the first row",
                      busy_at_start);
        note(text);
    }
    const std::pair<const char*, std::function<void()>> groups[] = {
        {"idle", [&] { measure_idle(servers, "at start"); }},
        {"handshake", [&] { measure_handshakes(servers); }},
        {"round-trip", [&] { measure_round_trips(servers); }},
        {"haproxy", [&] { measure_balancer(servers); }},
        {"policy", [&] { measure_policies(servers); }},
        {"burst", [&] { measure_bursts(servers); }},
        {"writes", [&] { measure_writes(servers); }},
        {"exchange", [&] { measure_exchanges(servers); }},
        {"crowd", [&] { measure_crowd(servers, 8); }},
        {"crowd", [&] { measure_crowd(servers, 64); }},
        {"idle", [&] { measure_idle(servers, "at end"); }},
    };
    for (const auto& group : groups) {
        if (!stopping() && selected(group.first)) {
            group.second();
        }
    }
    if (stopping()) {
        note("interrupted: the figures are incomplete");
    }
    print_table();
    if (!write_json(opts.json_path)) {
        std::fprintf(stderr, "agent_bench: cannot write %s\n", opts.json_path.c_str());
        return 1;
    }
    std::printf("JSON: %s\n", opts.json_path.c_str());
    return stopping() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
    }
    if (!parse_options(argc, argv)) {
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    return run_benchmark();
}
