#include "control/management.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "control/engine_report.h"
#include "control/engine_scan.h"
#include "control/policy.h"
#include "core/err_log.h"
#include "core/log_text.h"
#include "net/listener.h"

namespace {

constexpr char management_port[] = "53350";
constexpr std::size_t command_size = 1024;
// A connection that sends no command for this long is closed, so that idle
// connections cannot hold the set's places and lock the operator out.
constexpr std::uint64_t idle_limit_us = 10u * 1000u * 1000u;

// One open management connection and when it last sent a command (or
// connected, or had its reply sent).
struct mgmt_connection_t {
    os_socket_t sock;
    std::uint64_t last_active_us;
};

// Everything the management listener keeps; used by the management thread only.
struct management_t {
    orvane_listener_t listener;
    mgmt_connection_t connections[orvane_set_capacity];
    unsigned count;  // records in use, in no particular order
};

mgmt_connection_t* find_connection(management_t* mgmt, os_socket_t sock) {
    for (unsigned i = 0; i < mgmt->count; ++i) {
        if (mgmt->connections[i].sock == sock) {
            return &mgmt->connections[i];
        }
    }
    return nullptr;
}

// The one end of a management connection, whatever the reason.
void close_connection(management_t* mgmt, os_socket_t sock) {
    for (unsigned i = 0; i < mgmt->count; ++i) {
        if (mgmt->connections[i].sock == sock) {
            mgmt->connections[i] = mgmt->connections[--mgmt->count];
            break;
        }
    }
    socket_set_remove(&mgmt->listener.master_set, sock);
    os_close_socket(sock);
}

void on_connection(void* context, os_socket_t sock, const char* peer_host, const char* server_ip,
                   bool in_set) {
    auto* mgmt = static_cast<management_t*>(context);
    if (!orvane_policy_may_manage(peer_host)) {
        // Not a manager: closed without a reply.
        orvane_write_err_logs_valist("[MGMT] connection from %s refused: not in the manage lines of %s\n",
                                     peer_host, orvane_policy_file_name);
        if (in_set) {
            socket_set_remove(&mgmt->listener.master_set, sock);
        }
        os_close_socket(sock);
        return;
    }
    orvane_write_err_logs_valist("[MGMT] Received new connection from %s via %s\n", peer_host,
                                 server_ip);
    const std::uint64_t now = os_monotonic_us();
    if (!in_set) {
        // The set holds 63 connections. The one idle longest makes room.
        mgmt_connection_t* oldest = nullptr;
        for (unsigned i = 0; i < mgmt->count; ++i) {
            if (oldest == nullptr || mgmt->connections[i].last_active_us < oldest->last_active_us) {
                oldest = &mgmt->connections[i];
            }
        }
        if (oldest == nullptr) {
            os_close_socket(sock);
            return;
        }
        const os_socket_t evicted = oldest->sock;
        orvane_write_err_logs_valist(
            "[MGMT] connections full, closing socket (%d) idle longest for the new one\n",
            static_cast<int>(evicted));
        close_connection(mgmt, evicted);
        socket_set_add(&mgmt->listener.master_set, sock);
    }
    mgmt->connections[mgmt->count++] = mgmt_connection_t{sock, now};
}

void on_client(void* context, os_socket_t sock) {
    auto* mgmt = static_cast<management_t*>(context);
    // Closed earlier in this sweep to make room for a new connection.
    if (find_connection(mgmt, sock) == nullptr) {
        return;
    }
    // One byte more than a receive takes, so a full receive stays terminated.
    char command[command_size + 1] = {};
    long received = os_recv(sock, command, command_size);
    if (received <= 0) {
        orvane_write_err_logs_valist("[MGMT] closing socket (%d)\n", static_cast<int>(sock));
        close_connection(mgmt, sock);
        return;
    }
    // All that came, escaped: a newline or zero byte in it shows in the line
    // (and says why the command was not taken) instead of ending it.
    orvane_write_err_logs_valist(
        "[MGMT] received cmd=%s\n",
        orvane_log_safe_text(command, static_cast<std::size_t>(received)).c_str());
    bool delivered = true;
    if (std::strcmp(command, "scan") == 0) {
        delivered = orvane_scan_and_load_engines(sock, 1);
    } else if (std::strcmp(command, "query") == 0) {
        delivered = orvane_query_engines(sock);
    }
    if (!delivered) {
        orvane_write_err_logs_valist(
            "[MGMT] reply not taken for 10 seconds or connection lost, closing socket (%d)\n",
            static_cast<int>(sock));
        close_connection(mgmt, sock);
        return;
    }
    // Idle time counts from the end of the reply: a scan that waited for
    // the busy flag does not use up the operator's time.
    if (mgmt_connection_t* connection = find_connection(mgmt, sock)) {
        connection->last_active_us = os_monotonic_us();
    }
}

void on_cycle(void* context) {
    auto* mgmt = static_cast<management_t*>(context);
    const std::uint64_t now = os_monotonic_us();
    for (unsigned i = 0; i < mgmt->count;) {
        const mgmt_connection_t connection = mgmt->connections[i];
        if (now - connection.last_active_us < idle_limit_us) {
            ++i;
            continue;
        }
        orvane_write_err_logs_valist("[MGMT] no command for 10 seconds, closing socket (%d)\n",
                                     static_cast<int>(connection.sock));
        close_connection(mgmt, connection.sock);  // moves the last record here
    }
}

}  // namespace

void* orvane_management_thread(void*) {
    orvane_write_err_logs_valist(">>> Entered orvane_management_thread\n");
    orvane_management_socket();
    orvane_write_err_logs_valist("<<< Exited orvane_management_thread\n");
    return nullptr;
}

int orvane_management_socket() {
    auto mgmt = std::make_unique<management_t>();
    orvane_listener_t* listener = &mgmt->listener;
    orvane_listener_init(listener, "", false);
    listener->on_cycle = on_cycle;
    orvane_write_err_logs_valist(">>> Creating mgmt listening socket...\n");
    try {
        orvane_listener_open(listener, management_port);
        std::printf("[MGMT] waiting for connections...\n");
        std::fflush(stdout);
        orvane_listener_run(listener, on_connection, on_client, mgmt.get());
    } catch (const std::exception& error) {
        orvane_write_err_logs_valist("<<< ERROR on mgmt socket: %s", error.what());
    }
    orvane_write_err_logs_valist("<<< Closing mgmt listening socket...\n");
    orvane_listener_close(listener);
    return 0;
}
