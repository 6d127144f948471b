// The benchmark's command-line options and its stop request.
#pragma once

#include <string>

struct options_t {
    bool quick = false;
    std::string json_path = "results.json";
    std::string only;  // comma-separated groups to run; empty: all
    std::string agent = AGENT_BINARY;
    std::string test_engine = TEST_ENGINE_BINARY;
    std::string stockfish = "/usr/games/stockfish";
    std::string socat = "/usr/bin/socat";
    std::string haproxy = "/usr/sbin/haproxy";
    long handshakes = 30;
    long small_handshakes = 60;
    long round_trips = 1000;
    long bursts = 30;
    long searches = 10;
    long big_writes = 30;
    long many_writes = 30;
    long crowd_runs = 3;
    long crowd_round_trips = 500;
    long queries = 20;
    long idle_seconds = 5;
    long nodes = 500000;
    long big_bytes = 1 << 20;
    long many_lines = 1000;
    long exchanges = 200;
};

extern options_t opts;

// Set by SIGINT or SIGTERM: every wait gives up, every loop stops, and the clean-up runs.
void on_stop_signal(int);
bool stopping();

void usage();
bool parse_options(int argc, char** argv);
// True when --only names the group, or when it is not given.
bool selected(const char* group);
