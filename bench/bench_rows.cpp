// Rows measured one sample at a time, the targets taking turns.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_links.h"
#include "bench/bench_options.h"
#include "bench/bench_phases.h"
#include "bench/bench_report.h"

namespace {

struct samples_t {
    std::vector<double> values[target_count];
    int failures[target_count] = {};
};

// Runs count samples of each target in turns (the order rotating with each round), a fresh
// handshake each; scale turns microseconds into the figure's unit. With new_sources each
// round connects from an address of its own (127.0.3.N), so that Agent Server copies the
// executable to an instance file that does not exist yet.
samples_t sample_handshakes(const servers_t& servers, const engine_t& engine, long count,
                            bool new_sources = false) {
    samples_t samples;
    for (long i = 0; i < count && !stopping(); ++i) {
        const std::string source =
            new_sources ? "127.0.3." + std::to_string(1 + i % 250) : std::string(default_source);
        for (int k = 0; k < target_count; ++k) {
            int target = static_cast<int>((i + k) % target_count);
            double us;
            {
                link_t link;
                us = handshake(&link, target, engine, source.c_str(), 30);
            }
            settle(servers, target, engine);
            if (us < 0) {
                ++samples.failures[target];
            } else {
                samples.values[target].push_back(us);
            }
        }
    }
    return samples;
}

// One long-lived link per target, after its handshake; null entries failed.
struct link_set_t {
    link_t links[target_count];
    bool ok[target_count] = {};
};

void open_link_set(link_set_t* set, const engine_t& engine) {
    for (int t = 0; t < target_count; ++t) {
        set->ok[t] = handshake(&set->links[t], t, engine, default_source, 30) >= 0;
        if (!set->ok[t]) {
            note(std::string("handshake for a long-lived link failed on ") + target_names[t]);
        }
    }
}

// Runs one measurement count times on each target's link in turns.
samples_t sample_on_links(link_set_t* set, long count,
                          const std::function<double(link_t&)>& measure) {
    samples_t samples;
    for (long i = 0; i < count && !stopping(); ++i) {
        for (int k = 0; k < target_count; ++k) {
            int target = static_cast<int>((i + k) % target_count);
            if (!set->ok[target]) {
                continue;
            }
            double value = measure(set->links[target]);
            if (value < 0) {
                ++samples.failures[target];
                set->ok[target] = false;
            } else {
                samples.values[target].push_back(value);
            }
        }
    }
    return samples;
}

void close_link_set(link_set_t* set, const servers_t& servers, const engine_t& engine) {
    for (int t = 0; t < target_count; ++t) {
        end_link(set->links[t]);
        settle(servers, t, engine);
    }
}

// A figure of one statistic over samples; targets without samples are left out.
figure_t& add_stat(const char* row, const char* stat, const char* unit, const samples_t& samples,
                   double fraction, double scale) {
    double values[target_count];
    for (int t = 0; t < target_count; ++t) {
        values[t] =
            samples.values[t].empty() ? -1 : percentile(samples.values[t], fraction) / scale;
    }
    return add_figure(row, stat, unit, values[0], values[1], values[2]);
}

void note_failures(const char* row, const samples_t& samples) {
    for (int t = 0; t < target_count; ++t) {
        if (samples.failures[t] > 0) {
            note(std::string(row) + ": " + std::to_string(samples.failures[t]) + " failed on " +
                 target_names[t]);
        }
    }
}

}  // namespace

void measure_handshakes(const servers_t& servers) {
    progress("handshake, stockfish");
    samples_t big = sample_handshakes(servers, stockfish_engine, opts.handshakes);
    hold_ratio_at_most(add_stat("handshake stockfish", "median", "ms", big, 0.5, 1000), 1.15);
    add_stat("handshake stockfish", "p95", "ms", big, 0.95, 1000);
    note_failures("handshake stockfish", big);

    // The first client from an address: the instance file is written in full.
    progress("handshake, stockfish, each from a new address");
    samples_t first = sample_handshakes(servers, stockfish_engine, opts.handshakes, true);
    add_stat("handshake stockfish, new address", "median", "ms", first, 0.5, 1000);
    add_stat("handshake stockfish, new address", "p95", "ms", first, 0.95, 1000);
    note_failures("handshake stockfish, new address", first);

    progress("handshake, scripted engine");
    samples_t small = sample_handshakes(servers, scripted_engine, opts.small_handshakes);
    add_stat("handshake scripted engine", "median", "ms", small, 0.5, 1000);
    add_stat("handshake scripted engine", "p95", "ms", small, 0.95, 1000);
    note_failures("handshake scripted engine", small);
}

void measure_round_trips(const servers_t& servers) {
    progress("round trips, stockfish");
    link_set_t set;
    open_link_set(&set, stockfish_engine);
    // A few round trips first, so that the figures start from a warm path.
    sample_on_links(&set, 20, round_trip);
    pid_t socat = server_of(servers, via_socat, stockfish_engine);
    std::vector<pid_t> socat_tree = children_of(socat);
    socat_tree.push_back(socat);
    usage_snapshot_t agent_before = usage_snapshot({servers.agent.pid});
    usage_snapshot_t socat_before = usage_snapshot(socat_tree);
    samples_t rtt = sample_on_links(&set, opts.round_trips, round_trip);
    double agent_cpu = usage_between(agent_before, usage_snapshot({servers.agent.pid})).cpu_s;
    double socat_cpu = usage_between(socat_before, usage_snapshot(socat_tree)).cpu_s;
    hold_ratio_at_most(add_stat("round trip", "median", "us", rtt, 0.5, 1), 1.0);
    hold_ratio_at_most(add_stat("round trip", "p99", "us", rtt, 0.99, 1), 1.0);
    note_failures("round trip", rtt);
    const double per_1000 = 1000.0 / static_cast<double>(opts.round_trips) * 1000;
    add_figure("server cpu per 1000 round trips", "total", "ms", -1, socat_cpu * per_1000,
               agent_cpu * per_1000);
    close_link_set(&set, servers, stockfish_engine);
}

void measure_balancer(const servers_t& servers) {
    if (servers.haproxy.pid <= 0) {
        return;
    }
    const engine_t& engine = servers.through_haproxy;
    progress("handshake through HAProxy, stockfish");
    samples_t handshakes = sample_handshakes(servers, engine, opts.handshakes);
    // The server's share must not grow behind a balancer: the same targets as without one.
    hold_ratio_at_most(
        add_stat("haproxy handshake stockfish", "median", "ms", handshakes, 0.5, 1000), 1.15);
    add_stat("haproxy handshake stockfish", "p95", "ms", handshakes, 0.95, 1000);
    note_failures("haproxy handshake stockfish", handshakes);

    progress("round trips through HAProxy, stockfish");
    link_set_t set;
    open_link_set(&set, engine);
    sample_on_links(&set, 20, round_trip);
    samples_t rtt = sample_on_links(&set, opts.round_trips, round_trip);
    hold_ratio_at_most(add_stat("haproxy round trip", "median", "us", rtt, 0.5, 1), 1.0);
    hold_ratio_at_most(add_stat("haproxy round trip", "p99", "us", rtt, 0.99, 1), 1.0);
    note_failures("haproxy round trip", rtt);
    close_link_set(&set, servers, engine);
}

// The same handshake and round trip rows under two policy files: a club's (address lists,
// per-address limit, budgets, a max and a pin), and the transparent one that passes every
// line as it came. Beside the rows without rules they show what reading the rules costs.
void measure_policies(const servers_t& servers) {
    const std::pair<const char*, std::string> policies[] = {
        {"club policy",
         agent_base_policy() +
             "allow 127.0.0.0/8 ::1\nmanage 127.0.0.1\nper-address 64\nbudget Threads 64\n"
             "budget Hash 4096\noption * max Hash = 256\noption * pin Ponder = false\n"},
        {"transparent policy",
         "command * allow *\noption * allow *\nbudget Threads off\nbudget Hash off\n"},
    };
    for (const auto& policy : policies) {
        if (stopping()) {
            break;
        }
        if (!set_agent_policy(servers, policy.second)) {
            note(std::string("no management port: the rows of the ") + policy.first +
                 " are skipped");
            return;
        }
        const std::string handshake_row = std::string("handshake stockfish, ") + policy.first;
        progress(handshake_row.c_str());
        samples_t handshakes = sample_handshakes(servers, stockfish_engine, opts.handshakes);
        add_stat(handshake_row.c_str(), "median", "ms", handshakes, 0.5, 1000);
        note_failures(handshake_row.c_str(), handshakes);
        const std::string rtt_row = std::string("round trip, ") + policy.first;
        progress(rtt_row.c_str());
        link_set_t set;
        open_link_set(&set, stockfish_engine);
        sample_on_links(&set, 20, round_trip);
        samples_t rtt = sample_on_links(&set, opts.round_trips, round_trip);
        add_stat(rtt_row.c_str(), "median", "us", rtt, 0.5, 1);
        add_stat(rtt_row.c_str(), "p99", "us", rtt, 0.99, 1);
        note_failures(rtt_row.c_str(), rtt);
        close_link_set(&set, servers, stockfish_engine);
    }
    set_agent_policy(servers, agent_base_policy());
}

namespace {

// 50 "uci" in one write; microseconds until the 50th "uciok".
double burst(link_t& link) {
    std::string commands;
    for (int i = 0; i < 50; ++i) {
        commands += "uci\n";
    }
    double start = precise_us();
    if (!send_text(link, commands) || !wait_text(link, "uciok", 50, seconds_from_now(20))) {
        return -1;
    }
    return precise_us() - start;
}

// A search of opts.nodes nodes; microseconds from the arrival of the last "info" line to the
// arrival of "bestmove", as the client sees them.
double search_tail(link_t& link) {
    std::int64_t deadline = seconds_from_now(120);
    if (!send_text(link, "ucinewgame\nisready\n") || !wait_text(link, "readyok", 1, deadline)) {
        return -1;
    }
    link.pending.clear();
    if (!send_text(link, "position startpos\ngo nodes " + std::to_string(opts.nodes) + "\n")) {
        return -1;
    }
    double last_info = -1;
    for (;;) {
        double arrival = 0;
        if (read_some(link, deadline, &arrival) != read_result_t::data) {
            return -1;
        }
        std::size_t newline;
        while ((newline = link.pending.find('\n')) != std::string::npos) {
            std::string line = link.pending.substr(0, newline);
            link.pending.erase(0, newline + 1);
            if (line.compare(0, 5, "info ") == 0) {
                last_info = arrival;
            } else if (line.compare(0, 9, "bestmove ") == 0) {
                return last_info < 0 ? -1 : arrival - last_info;
            }
        }
    }
}

}  // namespace

void measure_bursts(const servers_t& servers) {
    const char target_text[] = "< 10 ms (no 40 ms stall)";
    {
        progress("burst of 50 uci, stockfish");
        link_set_t set;
        open_link_set(&set, stockfish_engine);
        samples_t bursts = sample_on_links(&set, opts.bursts, burst);
        hold_value_at_most(add_stat("burst 50 uci", "median", "ms", bursts, 0.5, 1000), 10,
                           target_text);
        hold_value_at_most(add_stat("burst 50 uci", "p99", "ms", bursts, 0.99, 1000), 10,
                           target_text);
        note_failures("burst 50 uci", bursts);
        close_link_set(&set, servers, stockfish_engine);
    }
    {
        progress("search tail, stockfish");
        link_set_t set;
        open_link_set(&set, stockfish_engine);
        samples_t tails = sample_on_links(&set, opts.searches, search_tail);
        std::string row = "search tail info->bestmove";
        hold_value_at_most(add_stat(row.c_str(), "median", "ms", tails, 0.5, 1000), 10,
                           target_text);
        hold_value_at_most(add_stat(row.c_str(), "p99", "ms", tails, 0.99, 1000), 10, target_text);
        note_failures(row.c_str(), tails);
        close_link_set(&set, servers, stockfish_engine);
    }
}

namespace {

// The scripted engine's answer to command, ending in done_text; microseconds.
std::function<double(link_t&)> answer_time(const std::string& command,
                                           const std::string& done_text) {
    return [command, done_text](link_t& link) {
        double start = precise_us();
        if (!send_text(link, command + "\n") ||
            !wait_text(link, done_text, 1, seconds_from_now(30))) {
            return -1.0;
        }
        return precise_us() - start;
    };
}

}  // namespace

void measure_writes(const servers_t& servers) {
    progress("large and many small writes, scripted engine");
    link_set_t set;
    open_link_set(&set, scripted_engine);
    char row[48];
    std::snprintf(row, sizeof(row), "large write %ld KiB", opts.big_bytes / 1024);
    samples_t big = sample_on_links(&set, opts.big_writes, answer_time("big", "bigdone\n"));
    add_stat(row, "median", "ms", big, 0.5, 1000);
    add_stat(row, "p99", "ms", big, 0.99, 1000);
    note_failures(row, big);
    std::snprintf(row, sizeof(row), "%ld small writes", opts.many_lines);
    samples_t many = sample_on_links(&set, opts.many_writes, answer_time("many", "manydone\n"));
    add_stat(row, "median", "ms", many, 0.5, 1000);
    add_stat(row, "p99", "ms", many, 0.99, 1000);
    note_failures(row, many);
    close_link_set(&set, servers, scripted_engine);
}

namespace {

// "position" and "go" as two writes, as chess programs send them, to the scripted engine, which
// answers "go" at once; microseconds until "bestmove".
double position_and_go(link_t& link) {
    double start = precise_us();
    if (!send_text(link, "position startpos moves e2e4 e7e5\n") ||
        !send_text(link, "go wtime 1000 btime 1000 winc 100 binc 100\n") ||
        !wait_text(link, "bestmove e2e4\n", 1, seconds_from_now(10))) {
        return -1;
    }
    return precise_us() - start;
}

}  // namespace

// The exchange of a game's every move, from a client that leaves small-write coalescing on (its
// "go" waits until "position" is acknowledged) and from one that turns it off.
void measure_exchanges(const servers_t& servers) {
    const char target_text[] = "< 2 ms (no 40 ms stall)";
    for (bool coalescing : {true, false}) {
        const char* row = coalescing ? "position+go, Nagle client" : "position+go, no-delay client";
        progress(row);
        link_set_t set;
        open_link_set(&set, scripted_engine);
        if (coalescing) {
            for (link_t& link : set.links) {
                coalesce_small_writes(link);
            }
        }
        // A few exchanges first, so that every connection is in its steady state.
        sample_on_links(&set, 5, position_and_go);
        samples_t samples = sample_on_links(&set, opts.exchanges, position_and_go);
        hold_value_at_most(add_stat(row, "median", "ms", samples, 0.5, 1000), 2, target_text);
        add_stat(row, "p99", "ms", samples, 0.99, 1000);
        note_failures(row, samples);
        close_link_set(&set, servers, scripted_engine);
    }
}
