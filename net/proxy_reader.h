// Reading the PROXY protocol header of connections from listed load
// balancers, on the listener's own thread without ever blocking it: the
// listener waits on these connections beside its listening socket and calls
// orvane_proxy_read when one is readable. Only header bytes are taken off a
// connection (what follows is looked at, not taken), so the client's first
// command stays on the socket for its relay.
//
// A connection whose header is not whole within 3 s, is malformed or
// oversized, or ends before it is whole, is closed with a log line before
// anything is set up for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/proxy_header.h"
#include "platform/platform.h"

// Connections one listener reads headers from at once. A balancer sends its
// header with the connection, so few wait at any moment; more are refused.
constexpr unsigned orvane_proxy_pending_capacity = 16;
constexpr unsigned orvane_proxy_wait_ms = 3000;

struct orvane_proxy_pending_t {
    os_socket_t sock;
    char balancer_ip[64];  // the peer: the balancer's address
    char server_ip[64];    // the local address the balancer reached
    std::uint64_t deadline_us;
    std::size_t received;  // header bytes taken off the connection so far
    unsigned char bytes[orvane_proxy_max];
};

struct orvane_proxy_waits_t {
    unsigned count;  // records in use, in no particular order
    orvane_proxy_pending_t pending[orvane_proxy_pending_capacity];
};

// The addresses a connection is served under once its header is read:
// the header's, or for a LOCAL or UNKNOWN header the connection's own.
struct orvane_proxy_addresses_t {
    char client_ip[64];
    char reached_ip[64];
};

enum class orvane_proxy_read_t { waiting, ready, closed };

// Takes an accepted connection from a listed balancer. False (the
// connection closed, a line logged) when the table is full. who begins the
// log lines: "Engine (name)" or "[MGMT]".
bool orvane_proxy_begin(orvane_proxy_waits_t* waits, os_socket_t sock, const char* balancer_ip,
                        const char* server_ip, const char* who);
// Whether sock is a connection whose header is being read.
bool orvane_proxy_waiting(const orvane_proxy_waits_t* waits, os_socket_t sock);
// Reads what has arrived on a readable waiting connection. ready: the header
// is whole and taken off, the record released, the addresses filled; closed:
// the connection was refused and closed.
orvane_proxy_read_t orvane_proxy_read(orvane_proxy_waits_t* waits, os_socket_t sock,
                                      const char* who, orvane_proxy_addresses_t* addresses);
// Closes the connections whose 3 s have passed; returns the milliseconds
// until the next deadline (at most limit_ms), for the listener's wait.
int orvane_proxy_expire(orvane_proxy_waits_t* waits, const char* who, int limit_ms);
// Closes every waiting connection without a line (the listener ends).
void orvane_proxy_close_all(orvane_proxy_waits_t* waits);
