#include "net/proxy_reader.h"

#include <cstring>
#include <string>

#include "core/err_log.h"
#include "core/log_text.h"
#include "core/text.h"

namespace {

// A refused header is shown in its log line up to this many bytes: enough
// for any version 1 line and the fixed part of a version 2 header.
constexpr std::size_t shown_header_bytes = orvane_proxy_v1_max + 1;

orvane_proxy_pending_t* find(orvane_proxy_waits_t* waits, os_socket_t sock) {
    for (unsigned i = 0; i < waits->count; ++i) {
        if (waits->pending[i].sock == sock) {
            return &waits->pending[i];
        }
    }
    return nullptr;
}

// What arrived of the header, escaped for the log.
std::string shown_bytes(const orvane_proxy_pending_t& pending, std::size_t count) {
    const std::size_t n = count < shown_header_bytes ? count : shown_header_bytes;
    return orvane_log_safe_text(reinterpret_cast<const char*>(pending.bytes), n) +
           (count > n ? "..." : "");
}

// The one end of a waiting connection that is refused: the record goes, the
// socket is closed.
void release(orvane_proxy_waits_t* waits, orvane_proxy_pending_t* pending, bool close_socket) {
    if (close_socket) {
        os_close_socket(pending->sock);
    }
    *pending = waits->pending[--waits->count];
}

// Takes exactly count bytes that a peek has shown to be there.
bool take(os_socket_t sock, unsigned char* into, std::size_t count) {
    while (count > 0) {
        const long n = os_recv(sock, reinterpret_cast<char*>(into), count);
        if (n <= 0) {
            return false;
        }
        into += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool orvane_proxy_begin(orvane_proxy_waits_t* waits, os_socket_t sock, const char* balancer_ip,
                        const char* server_ip, const char* who) {
    if (waits->count == orvane_proxy_pending_capacity) {
        orvane_write_err_logs_valist(
            "%s %u connections wait for their PROXY header already, closing socket (%d) from "
            "balancer %s\n",
            who, orvane_proxy_pending_capacity, static_cast<int>(sock), balancer_ip);
        os_close_socket(sock);
        return false;
    }
    orvane_proxy_pending_t& pending = waits->pending[waits->count++];
    pending.sock = sock;
    orvane_copy_text(pending.balancer_ip, balancer_ip);
    orvane_copy_text(pending.server_ip, server_ip);
    pending.deadline_us = os_monotonic_us() + orvane_proxy_wait_ms * 1000ull;
    pending.received = 0;
    return true;
}

bool orvane_proxy_waiting(const orvane_proxy_waits_t* waits, os_socket_t sock) {
    return find(const_cast<orvane_proxy_waits_t*>(waits), sock) != nullptr;
}

orvane_proxy_read_t orvane_proxy_read(orvane_proxy_waits_t* waits, os_socket_t sock,
                                      const char* who, orvane_proxy_addresses_t* addresses) {
    orvane_proxy_pending_t* pending = find(waits, sock);
    if (pending == nullptr) {
        return orvane_proxy_read_t::closed;
    }
    // Everything that has arrived is looked at; only header bytes are taken.
    unsigned char* at = pending->bytes + pending->received;
    const long seen =
        os_peek(sock, reinterpret_cast<char*>(at), sizeof(pending->bytes) - pending->received);
    if (seen <= 0) {
        orvane_write_err_logs_valist(
            "%s balancer %s closed before its PROXY header was whole, closing socket (%d): %s\n",
            who, pending->balancer_ip, static_cast<int>(sock),
            shown_bytes(*pending, pending->received).c_str());
        release(waits, pending, true);
        return orvane_proxy_read_t::closed;
    }
    const std::size_t available = pending->received + static_cast<std::size_t>(seen);
    orvane_proxy_header_t header;
    const orvane_proxy_parse_t result = orvane_proxy_parse(pending->bytes, available, &header);
    if (result == orvane_proxy_parse_t::invalid) {
        orvane_write_err_logs_valist(
            "%s PROXY header from balancer %s refused (%s), closing socket (%d): %s\n", who,
            pending->balancer_ip, header.problem, static_cast<int>(sock),
            shown_bytes(*pending, available).c_str());
        release(waits, pending, true);
        return orvane_proxy_read_t::closed;
    }
    // Incomplete: all that arrived belongs to the header. Complete: the
    // header's own bytes, and nothing of the client's data after it.
    const std::size_t wanted = result == orvane_proxy_parse_t::complete ? header.length : available;
    if (!take(sock, at, wanted - pending->received)) {
        orvane_write_err_logs_valist(
            "%s balancer %s connection failed while its PROXY header was read, closing socket "
            "(%d)\n",
            who, pending->balancer_ip, static_cast<int>(sock));
        release(waits, pending, true);
        return orvane_proxy_read_t::closed;
    }
    pending->received = wanted;
    if (result == orvane_proxy_parse_t::incomplete) {
        return orvane_proxy_read_t::waiting;
    }
    if (header.has_addresses) {
        orvane_copy_text(addresses->client_ip, header.client_ip);
        orvane_copy_text(addresses->reached_ip, header.reached_ip);
        orvane_write_err_logs_valist(
            "%s PROXY v%d header from balancer %s: client %s port %u reached %s port %u\n", who,
            header.version, pending->balancer_ip, header.client_ip, header.client_port,
            header.reached_ip, header.reached_port);
    } else {
        // A health check, or a balancer that does not know the client:
        // served as the balancer's own connection.
        orvane_copy_text(addresses->client_ip, pending->balancer_ip);
        orvane_copy_text(addresses->reached_ip, pending->server_ip);
        orvane_write_err_logs_valist(
            "%s PROXY v%d header from balancer %s without client address, served as the "
            "balancer's own connection\n",
            who, header.version, pending->balancer_ip);
    }
    release(waits, pending, false);
    return orvane_proxy_read_t::ready;
}

int orvane_proxy_expire(orvane_proxy_waits_t* waits, const char* who, int limit_ms) {
    const std::uint64_t now = os_monotonic_us();
    int wait_ms = limit_ms;
    for (unsigned i = 0; i < waits->count;) {
        orvane_proxy_pending_t* pending = &waits->pending[i];
        if (pending->deadline_us > now) {
            // Rounded up, so that the wait does not end just before it.
            const std::uint64_t left_ms = (pending->deadline_us - now + 999) / 1000;
            if (left_ms < static_cast<std::uint64_t>(wait_ms)) {
                wait_ms = static_cast<int>(left_ms);
            }
            ++i;
            continue;
        }
        orvane_write_err_logs_valist(
            "%s no whole PROXY header from balancer %s within 3 seconds, closing socket (%d): %s\n",
            who, pending->balancer_ip, static_cast<int>(pending->sock),
            shown_bytes(*pending, pending->received).c_str());
        release(waits, pending, true);  // moves the last record here
    }
    return wait_ms;
}

void orvane_proxy_close_all(orvane_proxy_waits_t* waits) {
    while (waits->count > 0) {
        release(waits, &waits->pending[0], true);
    }
}
