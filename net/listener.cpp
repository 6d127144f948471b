#include "net/listener.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/err_log.h"
#include "core/server_globals.h"
#include "net/address_text.h"

namespace {

constexpr int listen_backlog = 10;
constexpr int wait_timeout_ms = 1000;

// The failure lines of one step, for both kinds of listener.
struct step_texts_t {
    const char* management_line;  // "%d": the error number
    const char* engine_line;      // "%s": the engine name, "%d": the error number
    const char* error_text;       // the runtime error raised
};

constexpr step_texts_t socket_step{"socket() failed. (%d)\n", "Engine (%s) socket() failed. (%d)\n",
                                   "socket() failed\n"};
constexpr step_texts_t bind_step{"bind() failed. (%d)\n", "Engine (%s) bind() failed. (%d)\n",
                                 "bind() failed\n"};
constexpr step_texts_t listen_step{"listen() failed. (%d)\n", "Engine (%s) listen() failed. (%d)\n",
                                   "listen() failed\n"};
constexpr step_texts_t select_step{"select() failed. (%d)\n", "Engine (%s) select() failed. (%d)\n",
                                   "select() failed\n"};
constexpr step_texts_t accept_step{"accept() failed. (%d)\n", "Engine (%s) accept() failed. (%d)\n",
                                   "accept() failed\n"};
// Accept failures that leave the listening socket sound: the listener logs
// them and goes on.
constexpr step_texts_t accept_one_connection{
    "accept() failed for one connection, going on. (%d)\n",
    "Engine (%s) accept() failed for one connection, going on. (%d)\n", ""};
constexpr step_texts_t accept_resources{
    "accept() failed, out of descriptors or memory, trying again in a second. (%d)\n",
    "Engine (%s) accept() failed, out of descriptors or memory, trying again in a second. (%d)\n",
    ""};
// The connection waits in the queue meanwhile; trying at once would spin.
constexpr unsigned resources_pause_ms = 1000;

bool is_engine(const orvane_listener_t* listener) {
    return listener->engine_name[0] != '\0';
}

void log_step(const orvane_listener_t* listener, const step_texts_t& step, int error) {
    if (is_engine(listener)) {
        orvane_write_err_logs_valist(step.engine_line, listener->engine_name, error);
    } else {
        orvane_write_err_logs_valist(step.management_line, error);
    }
}

[[noreturn]] void fail_step(const orvane_listener_t* listener, const step_texts_t& step) {
    log_step(listener, step, os_last_socket_error());
    throw std::runtime_error(step.error_text);
}

bool is_listening_socket(const orvane_listener_t* listener, os_socket_t sock) {
    for (unsigned i = 0; i < listener->listen_count; ++i) {
        if (listener->listen_socks[i] == sock) {
            return true;
        }
    }
    return false;
}

// What begins the listener's PROXY header lines.
std::string who(const orvane_listener_t* listener) {
    return is_engine(listener) ? std::string("Engine (") + listener->engine_name + ")" : "[MGMT]";
}

// A connection joins the master set when there is room, and goes to the
// connection handler.
void hand_over(orvane_listener_t* listener, orvane_connection_handler on_connection, void* context,
               os_socket_t sock, const char* peer_host, const char* server_ip) {
    bool in_set;
    {
        std::lock_guard<std::mutex> hold(orvane_master_set_lock);
        in_set = socket_set_add(&listener->master_set, sock);
    }
    on_connection(context, sock, peer_host, server_ip, in_set);
}

// The accept step. A balancer's connection first waits for its header.
void accept_one(orvane_listener_t* listener, os_socket_t listen_sock,
                orvane_connection_handler on_connection, void* context) {
    char peer_host[orvane_address_text_size];
    os_socket_t sock = os_accept(listen_sock, peer_host, sizeof(peer_host));
    if (sock == os_invalid_socket) {
        // A peer's reset or a moment without descriptors must not end the
        // listener and unpublish its port for the rest of the run.
        const int error = os_last_socket_error();
        switch (os_accept_failure_kind(error)) {
            case os_accept_failure_t::one_connection:
                log_step(listener, accept_one_connection, error);
                return;
            case os_accept_failure_t::resources:
                log_step(listener, accept_resources, error);
                os_sleep_ms(resources_pause_ms);
                return;
            case os_accept_failure_t::listening_socket:
                fail_step(listener, accept_step);
        }
    }
    if (sock > listener->max_sock) {
        listener->max_sock = sock;
    }
    // An IPv4 client of a dual-stack socket is written as IPv4, as it would
    // be on an IPv4 socket.
    char local[orvane_address_text_size];
    os_local_address(sock, local, sizeof(local));
    const std::string client_ip = orvane_address_shown_text(peer_host);
    const std::string server_ip = orvane_address_shown_text(local);
    if (orvane_is_balancer != nullptr && orvane_is_balancer(client_ip.c_str())) {
        orvane_proxy_begin(&listener->proxy_waits, sock, client_ip.c_str(), server_ip.c_str(),
                           who(listener).c_str());
        return;
    }
    hand_over(listener, on_connection, context, sock, client_ip.c_str(), server_ip.c_str());
}

// A readable connection whose header is being read: once it is whole, the
// connection is handed over under the header's addresses.
void read_header(orvane_listener_t* listener, orvane_connection_handler on_connection,
                 void* context, os_socket_t sock) {
    orvane_proxy_addresses_t addresses;
    if (orvane_proxy_read(&listener->proxy_waits, sock, who(listener).c_str(), &addresses) ==
        orvane_proxy_read_t::ready) {
        hand_over(listener, on_connection, context, sock, addresses.client_ip,
                  addresses.reached_ip);
    }
}

// Keeps a created socket for the close step.
os_socket_t keep_socket(orvane_listener_t* listener, os_socket_t sock) {
    listener->listen_socks[listener->listen_count++] = sock;
    return sock;
}

// The one line of a run on a system without IPv6, whichever listener finds
// it first.
void note_ipv4_only() {
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) {
        orvane_write_err_logs_valist("IPv6 is not available on this system, listening on IPv4 only\n");
    }
}

}  // namespace

unsigned orvane_listen_delay_ms = 0;
orvane_balancer_check orvane_is_balancer = nullptr;

void orvane_listener_init(orvane_listener_t* listener, const char* engine_name,
                          bool wait_listen_only) {
    std::memset(static_cast<void*>(listener), 0, sizeof(*listener));
    orvane_copy_text(listener->engine_name, engine_name);
    listener->wait_listen_only = wait_listen_only;
}

void orvane_listener_open(orvane_listener_t* listener, const char* port) {
    os_address_t addresses[2]{};
    // An empty port text would resolve to port 0, a port nobody could find.
    if (port[0] == '\0' || !os_resolve_passive(port, addresses)) {
        int error = port[0] == '\0' ? 0 : os_last_socket_error();
        if (is_engine(listener)) {
            orvane_write_err_logs_valist("Engine (%s) port (%s) does not resolve. (%d)\n",
                                         listener->engine_name, port, error);
        } else {
            orvane_write_err_logs_valist("port (%s) does not resolve. (%d)\n", port, error);
        }
        throw std::runtime_error("getaddrinfo() failed\n");
    }
    // The IPv6 socket first: where it takes IPv4 clients too, it is the
    // only one. A port taken on either family fails its bind.
    bool ipv4_socket = true;
    const os_address_t& ipv6 = addresses[0];
    os_socket_t sock = os_socket(ipv6.family, ipv6.socktype, ipv6.protocol);
    if (sock == os_invalid_socket) {
        if (!os_family_unsupported(os_last_socket_error())) {
            fail_step(listener, socket_step);
        }
        note_ipv4_only();
    } else {
        keep_socket(listener, sock);
        ipv4_socket = !os_set_dual_stack(sock);
        if (os_bind_listener(sock, ipv6) != 0) {
            if (!os_family_unsupported(os_last_socket_error())) {
                fail_step(listener, bind_step);
            }
            os_close_socket(sock);
            listener->listen_count = 0;
            note_ipv4_only();
            ipv4_socket = true;
        }
    }
    if (ipv4_socket) {
        const os_address_t& ipv4 = addresses[1];
        sock = os_socket(ipv4.family, ipv4.socktype, ipv4.protocol);
        if (sock == os_invalid_socket) {
            fail_step(listener, socket_step);
        }
        if (os_bind_listener(keep_socket(listener, sock), ipv4) != 0) {
            fail_step(listener, bind_step);
        }
    }
    if (orvane_listen_delay_ms > 0) {
        os_sleep_ms(orvane_listen_delay_ms);
    }
    for (unsigned i = 0; i < listener->listen_count; ++i) {
        if (os_listen(listener->listen_socks[i], listen_backlog) < 0) {
            fail_step(listener, listen_step);
        }
    }
    std::lock_guard<std::mutex> hold(orvane_master_set_lock);
    listener->master_set.count = 0;
    listener->max_sock = 0;
    for (unsigned i = 0; i < listener->listen_count; ++i) {
        socket_set_add(&listener->master_set, listener->listen_socks[i]);
        listener->max_sock = std::max(listener->max_sock, listener->listen_socks[i]);
    }
}

void orvane_listener_run(orvane_listener_t* listener, orvane_connection_handler on_connection,
                         orvane_client_handler on_client, void* context) {
    // The master set's copy, then the connections whose header is read.
    constexpr unsigned wait_capacity = orvane_set_capacity + orvane_proxy_pending_capacity;
    os_socket_t waiting[wait_capacity];
    unsigned char ready[wait_capacity];
    const std::string header_who = who(listener);
    for (;;) {
        const int timeout_ms =
            orvane_proxy_expire(&listener->proxy_waits, header_who.c_str(), wait_timeout_ms);
        unsigned count;
        {
            std::lock_guard<std::mutex> hold(orvane_master_set_lock);
            count =
                listener->wait_listen_only ? listener->listen_count : listener->master_set.count;
            std::copy(listener->master_set.handles, listener->master_set.handles + count, waiting);
        }
        for (unsigned i = 0; i < listener->proxy_waits.count; ++i) {
            waiting[count++] = listener->proxy_waits.pending[i].sock;
        }
        if (os_wait_readable(waiting, count, ready, timeout_ms) < 0) {
            fail_step(listener, select_step);
        }
        if (orvane_exiting.load() != 0) {
            return;
        }
        // The sweep: ready members in ascending socket order, as long as the
        // stop flag is clear. Socket value 0 is a valid descriptor here.
        os_socket_t readable[wait_capacity];
        std::size_t found = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (ready[i] != 0) {
                readable[found++] = waiting[i];
            }
        }
        std::sort(readable, readable + found);
        for (std::size_t i = 0; i < found; ++i) {
            if (orvane_exiting.load() != 0) {
                break;
            }
            if (is_listening_socket(listener, readable[i])) {
                accept_one(listener, readable[i], on_connection, context);
            } else if (orvane_proxy_waiting(&listener->proxy_waits, readable[i])) {
                read_header(listener, on_connection, context, readable[i]);
            } else {
                on_client(context, readable[i]);
            }
        }
        if (listener->on_cycle != nullptr && orvane_exiting.load() == 0) {
            listener->on_cycle(context);
        }
    }
}

void orvane_listener_close(orvane_listener_t* listener) {
    orvane_proxy_close_all(&listener->proxy_waits);
    for (unsigned i = 0; i < listener->listen_count; ++i) {
        os_close_socket(listener->listen_socks[i]);
    }
    listener->listen_count = 0;
}
