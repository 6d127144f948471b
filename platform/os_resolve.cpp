// Resolving a port text for a listener, and a client connection to a host
// and port: the same steps on every system. The system's own calls and
// error numbers come from the platform folder's os_socket_system.h.
#include <cstring>
#include <memory>

#include "os_socket_system.h"
#include "platform/platform.h"

namespace {

struct address_list_t {
    addrinfo* list = nullptr;
    address_list_t() = default;
    address_list_t(const address_list_t&) = delete;
    address_list_t& operator=(const address_list_t&) = delete;
    ~address_list_t() {
        if (list != nullptr) {
            freeaddrinfo(list);
        }
    }
};

// Owns a socket until released to the caller; closing keeps the error number.
struct owned_native_socket_t {
    native_socket_t s;
    explicit owned_native_socket_t(native_socket_t value) : s(value) {}
    owned_native_socket_t(const owned_native_socket_t&) = delete;
    owned_native_socket_t& operator=(const owned_native_socket_t&) = delete;
    ~owned_native_socket_t() {
        if (s != native_invalid_socket) {
            native_close_socket(s);
        }
    }
    native_socket_t release() {
        native_socket_t value = s;
        s = native_invalid_socket;
        return value;
    }
};

// The stream addresses of host (null: passive, all local interfaces) and
// port, IPv4 ones only for a passive resolution, or false with the
// resolver's error number set.
bool resolve(const char* host, const char* port, address_list_t* result) {
    addrinfo hints{};
    hints.ai_flags = host == nullptr ? AI_PASSIVE : 0;
    hints.ai_family = host == nullptr ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host, port, &hints, &result->list);
    if (rc != 0 || result->list == nullptr) {
        native_set_socket_error(rc != 0 ? rc : native_error_no_address);
        return false;
    }
    return true;
}

void keep_address(int version, const addrinfo& found, const void* address, std::size_t length,
                  os_address_t* out) {
    out->version = version;
    out->family = found.ai_family;
    out->socktype = found.ai_socktype;
    out->protocol = found.ai_protocol;
    out->length = static_cast<std::uint32_t>(length);
    std::memcpy(out->data, address, length);
}

// One connect to one address; the connected socket, or native_invalid_socket
// with the error number set.
native_socket_t connect_one(const addrinfo& address, int timeout_ms) {
    owned_native_socket_t s(
        native_stream_socket(address.ai_family, address.ai_socktype, address.ai_protocol));
    if (s.s == native_invalid_socket) {
        return native_invalid_socket;
    }
    // With a limit the connect runs without blocking and is waited for;
    // the socket blocks again afterwards.
    const bool limited = timeout_ms > 0;
    if (limited) {
        native_set_blocking(s.s, false);
    }
    if (connect(s.s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        int error = native_last_error();
        if (limited && native_connect_in_progress(error)) {
            error = native_wait_connected(s.s, timeout_ms);
        }
        if (error != 0) {
            native_set_socket_error(error);
            return native_invalid_socket;  // the socket closes, keeping the error number
        }
    }
    if (limited) {
        native_set_blocking(s.s, true);
    }
    return s.release();
}

}  // namespace

// The port resolves as an IPv4 service (the resolver's errors stay those of
// an IPv4 server); the IPv6 wildcard takes the same port number.
bool os_resolve_passive(const char* port, os_address_t (&out)[2]) {
    address_list_t result;
    if (!resolve(nullptr, port, &result)) {
        return false;
    }
    const addrinfo* first = result.list;
    if (first->ai_family != AF_INET || first->ai_addrlen < sizeof(sockaddr_in)) {
        native_set_socket_error(native_error_invalid);
        return false;
    }
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, first->ai_addr, sizeof(ipv4));
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = ipv4.sin_port;
    ipv6.sin6_addr = in6addr_any;
    addrinfo ipv6_found = *first;
    ipv6_found.ai_family = AF_INET6;
    keep_address(6, ipv6_found, &ipv6, sizeof(ipv6), &out[0]);
    keep_address(4, *first, &ipv4, sizeof(ipv4), &out[1]);
    return true;
}

os_socket_t os_connect(const char* host, const char* port, int timeout_ms) {
    address_list_t result;
    if (!resolve(host, port, &result)) {
        return os_invalid_socket;
    }
    for (const addrinfo* address = result.list; address != nullptr; address = address->ai_next) {
        native_socket_t s = connect_one(*address, timeout_ms);
        if (s != native_invalid_socket) {
            return static_cast<os_socket_t>(s);
        }
    }
    return os_invalid_socket;  // the last address's error number stays
}
