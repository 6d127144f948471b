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

// The first IPv4 stream address of host (null: passive, all local
// interfaces) and port, or false with the resolver's error number set.
bool resolve(const char* host, const char* port, address_list_t* result) {
    addrinfo hints{};
    hints.ai_flags = host == nullptr ? AI_PASSIVE : 0;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host, port, &hints, &result->list);
    if (rc != 0 || result->list == nullptr) {
        native_set_socket_error(rc != 0 ? rc : native_error_no_address);
        return false;
    }
    return true;
}

}  // namespace

bool os_resolve_passive(const char* port, os_address_t* out) {
    address_list_t result;
    if (!resolve(nullptr, port, &result)) {
        return false;
    }
    const addrinfo* first = result.list;
    if (first->ai_addrlen > sizeof(out->data)) {
        native_set_socket_error(native_error_invalid);
        return false;
    }
    out->family = first->ai_family;
    out->socktype = first->ai_socktype;
    out->protocol = first->ai_protocol;
    out->length = static_cast<std::uint32_t>(first->ai_addrlen);
    std::memcpy(out->data, first->ai_addr, first->ai_addrlen);
    return true;
}

os_socket_t os_connect(const char* host, const char* port, int timeout_ms) {
    address_list_t result;
    if (!resolve(host, port, &result)) {
        return os_invalid_socket;
    }
    const addrinfo* first = result.list;
    owned_native_socket_t s(
        native_stream_socket(first->ai_family, first->ai_socktype, first->ai_protocol));
    if (s.s == native_invalid_socket) {
        return os_invalid_socket;
    }
    // With a limit the connect runs without blocking and is waited for;
    // the socket blocks again afterwards.
    const bool limited = timeout_ms > 0;
    if (limited) {
        native_set_blocking(s.s, false);
    }
    if (connect(s.s, first->ai_addr, static_cast<int>(first->ai_addrlen)) != 0) {
        int error = native_last_error();
        if (limited && native_connect_in_progress(error)) {
            error = native_wait_connected(s.s, timeout_ms);
        }
        if (error != 0) {
            native_set_socket_error(error);
            return os_invalid_socket;  // the socket closes, keeping the error number
        }
    }
    if (limited) {
        native_set_blocking(s.s, true);
    }
    return static_cast<os_socket_t>(s.release());
}
