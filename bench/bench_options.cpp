/*
 * Parses the command line into the global opts and holds the stop flag that the rest of the
 * benchmark polls through stopping(). Parsing takes two passes over argv. The first applies
 * --quick to every count, so an explicit count overrides it wherever --quick stands. The second
 * assigns paths and counts in argument order, so a later option wins. A count_option_t table
 * drives the quick values, the parsing of --NAME=N and the usage text, so one entry there serves
 * all three.
 */
#include "bench/bench_options.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// The full-run default is not here but in the initial value of the options_t field; quick_value
// replaces it under --quick.
struct count_option_t {
    const char* name;
    long options_t::*field;
    long quick_value;
};

// Each name must match an options_t field; usage prints these in this order.
const count_option_t count_options[] = {
    {"handshakes", &options_t::handshakes, 8},
    {"small-handshakes", &options_t::small_handshakes, 20},
    {"round-trips", &options_t::round_trips, 1000},
    {"bursts", &options_t::bursts, 10},
    {"searches", &options_t::searches, 3},
    {"big-writes", &options_t::big_writes, 10},
    {"many-writes", &options_t::many_writes, 10},
    {"crowd-runs", &options_t::crowd_runs, 1},
    {"crowd-round-trips", &options_t::crowd_round_trips, 500},
    {"queries", &options_t::queries, 5},
    {"idle-seconds", &options_t::idle_seconds, 2},
    {"nodes", &options_t::nodes, 500000},
    {"big-bytes", &options_t::big_bytes, 1 << 20},
    {"many-lines", &options_t::many_lines, 1000},
    {"exchanges", &options_t::exchanges, 60},
};

// Set by SIGINT or SIGTERM: every wait gives up, every loop stops, and the clean-up runs.
volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

// Read by every part of the benchmark once parse_options has returned.
options_t opts;

// Only stores to a sig_atomic_t flag, the kind of write a signal handler may make; the waits and
// loops notice it through stopping().
void on_stop_signal(int) {
    stop_requested = 1;
}

bool stopping() {
    return stop_requested != 0;
}

// Prints each count with the value opts holds at the call: from main's --help that is the full-run
// default, but after an unknown option it reflects whatever was parsed before it.
void usage() {
    std::fprintf(stderr,
                 "usage: agent_bench [--quick] [--json=PATH] [--agent=PATH] [--test-engine=PATH]\n"
                 "                   [--stockfish=PATH] [--socat=PATH] [--haproxy=PATH]\n"
                 "                   [--only=GROUP,...]\n"
                 "                   [--NAME=N], NAME one of:\n");
    for (const count_option_t& option : count_options) {
        std::fprintf(stderr, "                   --%s (default %ld)\n", option.name,
                     opts.*option.field);
    }
}

// First pass, only for --quick, so that "--bursts=5 --quick" still ends with 5 bursts.
bool parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opts.quick = true;
            for (const count_option_t& option : count_options) {
                opts.*option.field = option.quick_value;
            }
        }
    }
    // Each prefix needs a non-empty value: "--json=" alone matches nothing and is reported as
    // unknown.
    const std::pair<const char*, std::string options_t::*> paths[] = {
        {"--json=", &options_t::json_path},
        {"--agent=", &options_t::agent},
        {"--test-engine=", &options_t::test_engine},
        {"--stockfish=", &options_t::stockfish},
        {"--socat=", &options_t::socat},
        {"--haproxy=", &options_t::haproxy},
        {"--only=", &options_t::only},
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick") {
            continue;
        }
        bool known = false;
        for (const auto& path : paths) {
            std::size_t length = std::strlen(path.first);
            // Example: "--agent=./a" has length 7 matched and size 11, so agent becomes "./a".
            if (arg.compare(0, length, path.first) == 0 && arg.size() > length) {
                opts.*path.second = arg.substr(length);
                known = true;
            }
        }
        for (const count_option_t& option : count_options) {
            std::string prefix = std::string("--") + option.name + "=";
            // A path option already matched skips all count parsing for this argument.
            if (known || arg.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            char* end = nullptr;
            long value = std::strtol(arg.c_str() + prefix.size(), &end, 10);
            // The whole text after '=' must be a number from 1 to 100000000: "--nodes=5k" stops at
            // 'k' and "--bursts=0" is below range; both end parsing with false.
            if (*end != '\0' || value < 1 || value > 100000000) {
                std::fprintf(stderr, "agent_bench: bad count in %s\n", arg.c_str());
                return false;
            }
            opts.*option.field = value;
            known = true;
        }
        if (!known) {
            std::fprintf(stderr, "agent_bench: unknown option %s\n", arg.c_str());
            usage();
            return false;
        }
    }
    return true;
}

// Wrapping both sides in commas matches whole group names only: with --only=idle,crowd the list
// ",idle,crowd," contains ",crowd," but a group "crow" would find no ",crow,". Both crowd entries
// share one name, so selecting it runs 8 and 64 clients.
bool selected(const char* group) {
    if (opts.only.empty()) {
        return true;
    }
    std::string list = "," + opts.only + ",";
    return list.find(std::string(",") + group + ",") != std::string::npos;
}
