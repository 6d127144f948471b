// Links: one client's conversation with one engine, directly over pipes or through a relay.
#pragma once

#include <cstdint>
#include <string>

#include "bench/bench_servers.h"

// A connection to an engine: a loopback TCP connection to a relay, or the pipes of an engine
// started directly. Ended by end_link or the destructor.
struct link_t {
    fd_t in;              // what the engine says: the socket, or its standard output
    fd_t out;             // its standard input; unused for a socket
    pid_t engine = -1;    // the engine process of a direct link
    std::string pending;  // bytes received and not yet looked at

    link_t() = default;
    link_t(const link_t&) = delete;
    link_t& operator=(const link_t&) = delete;
    link_t(link_t&& other) noexcept
        : in(std::move(other.in)),
          out(std::move(other.out)),
          engine(other.engine),
          pending(std::move(other.pending)) {
        other.engine = -1;
    }
    link_t& operator=(link_t&& other) noexcept;
    ~link_t();
};

enum class read_result_t { data, closed, timeout };

// Waits for bytes until the deadline and appends what one read gives to pending.
read_result_t read_some(link_t& link, std::int64_t deadline, double* arrival = nullptr);
// Reads until text has arrived count times; consumes through its last occurrence.
bool wait_text(link_t& link, const std::string& text, long count, std::int64_t deadline);
bool send_text(link_t& link, const std::string& text);
// Asks the engine to quit and waits for the other side to close: by then the engine (or for
// socat the relay's engine) has ended. A direct engine is reaped.
void end_link(link_t& link);
// A loopback connection from the source address (127.0.0.0/8) to the port, given up at the
// deadline. Small-write coalescing is off on our side, so only the server's side shows.
link_t open_tcp(int port, const char* source, std::int64_t deadline);
// Turns small-write coalescing (Nagle's algorithm) back on for a TCP link, as most chess
// programs leave it: a write waits while an earlier one is not yet acknowledged.
void coalesce_small_writes(link_t& link);

constexpr char default_source[] = "127.0.0.1";

link_t open_link(int target, const engine_t& engine, const char* source, std::int64_t deadline);
// Opens a link and waits for "uciok" after "uci": the handshake. Its time in microseconds, or
// a negative value when it failed.
double handshake(link_t* link, int target, const engine_t& engine, const char* source,
                 long limit_seconds);
// One "isready" to "readyok"; microseconds, or negative on failure.
double round_trip(link_t& link);
