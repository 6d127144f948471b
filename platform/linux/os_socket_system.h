// Linux: the system calls and error numbers behind the shared socket code
// of platform/ (os_resolve.cpp). Private to platform/.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using native_socket_t = int;
constexpr native_socket_t native_invalid_socket = -1;
constexpr int native_error_no_address = EAI_NONAME;
constexpr int native_error_invalid = EINVAL;

// The number os_last_socket_error() returns (os_sockets.cpp keeps it).
void native_set_socket_error(int error);
// A socket closed on exec; native_invalid_socket, with the error set, on
// failure.
native_socket_t native_stream_socket(int family, int socktype, int protocol);

inline int native_last_error() {
    return errno;
}

inline void native_close_socket(native_socket_t s) {
    ::close(s);
}

inline void native_set_blocking(native_socket_t s, bool blocking) {
    int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

inline bool native_connect_in_progress(int error) {
    return error == EINPROGRESS;
}

// Waits for a connect started without blocking; 0 once connected, else the
// error number (ETIMEDOUT when the limit passed).
inline int native_wait_connected(native_socket_t s, int timeout_ms) {
    pollfd one{s, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&one, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if (ready < 0) {
        return errno;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}
