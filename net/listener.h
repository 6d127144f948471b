// A listener: the passive TCP sockets of one port, its master set (the
// listening sockets first, then the accepted connections it keeps), and a
// wait loop of one-second waits that watches the stop flag. The management
// listener and every engine listener are built from it; engine_name selects
// the log texts.
//
// A port takes IPv6 and IPv4 clients: on one dual-stack socket where the
// system allows it, else on one socket per family. A system without IPv6
// listens on IPv4 alone, and says so once in the log.
#pragma once

#include "core/text.h"
#include "net/proxy_reader.h"
#include "net/socket_set.h"
#include "platform/platform.h"

// Whether a peer (its shown address) is a listed load balancer, whose
// connections must begin with a PROXY protocol header.
using orvane_balancer_check = bool (*)(const char* shown_address);
// After every wait and its sweep, as long as the stop flag is clear.
using orvane_cycle_handler = void (*)(void* context);

struct orvane_listener_t {
    char engine_name[orvane_text_size];  // empty for the management listener
    os_socket_t listen_socks[2];         // the listening sockets, IPv6 one first
    unsigned listen_count;               // sockets created; the close step closes these
    orvane_socket_set_t master_set;      // listening sockets first, then connections
    os_socket_t max_sock;                // highest socket value seen; never falls
    // An engine listener waits on its listening sockets only: its clients'
    // sockets belong to their relays, which read and close them.
    bool wait_listen_only;
    orvane_cycle_handler on_cycle;  // null: nothing between the waits
    // Balancer connections whose header is being read; they join the master
    // set, and reach the connection handler, once it is whole.
    orvane_proxy_waits_t proxy_waits;
};

// An accepted connection: the new socket, the peer's address and the local
// address the peer reached (both in the shown form of net/address_text.h),
// and whether the master set took it. For a balancer's connection the two
// addresses are those of its PROXY header.
using orvane_connection_handler = void (*)(void* context, os_socket_t sock, const char* peer_host,
                                           const char* server_ip, bool in_set);
// A member of the master set (other than the listening socket) is readable.
using orvane_client_handler = void (*)(void* context, os_socket_t sock);

// A pause between bind() and listen(), 0 in the server. Only a test build
// of the agent sets it, so that launches of one name overlap for certain.
extern unsigned orvane_listen_delay_ms;
// Set by start-up before any listener runs (the policy's "proxy" lines);
// null: no peer is a balancer. Both kinds of listener ask it at accept.
extern orvane_balancer_check orvane_is_balancer;

// Resets the state; engine_name may be empty.
void orvane_listener_init(orvane_listener_t* listener, const char* engine_name,
                          bool wait_listen_only);
// Creates, binds and starts the listening sockets and enters them in the
// master set. Raises std::runtime_error with the step's text after its log
// line.
void orvane_listener_open(orvane_listener_t* listener, const char* port);
// Wait cycles until the stop flag is seen; raises on a failed wait or accept.
void orvane_listener_run(orvane_listener_t* listener, orvane_connection_handler on_connection,
                         orvane_client_handler on_client, void* context);
// Closes the listening sockets that were created.
void orvane_listener_close(orvane_listener_t* listener);
