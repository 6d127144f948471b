// Windows: the system calls and error numbers behind the shared socket code
// of platform/ (os_resolve.cpp). Private to platform/.
#pragma once

// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

using native_socket_t = SOCKET;
constexpr native_socket_t native_invalid_socket = INVALID_SOCKET;
constexpr int native_error_no_address = WSAHOST_NOT_FOUND;
constexpr int native_error_invalid = WSAEINVAL;

inline void native_set_socket_error(int error) {
    WSASetLastError(error);
}
// A socket not inherited by child processes, for overlapped I/O;
// native_invalid_socket, with the error set, on failure (os_sockets.cpp).
native_socket_t native_stream_socket(int family, int socktype, int protocol);

inline int native_last_error() {
    return WSAGetLastError();
}

inline void native_close_socket(native_socket_t s) {
    int saved = WSAGetLastError();
    closesocket(s);
    WSASetLastError(saved);
}

inline void native_set_blocking(native_socket_t s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
}

inline bool native_connect_in_progress(int error) {
    return error == WSAEWOULDBLOCK;
}

// Waits for a connect started without blocking; 0 once connected, else the
// error number (WSAETIMEDOUT when the limit passed). A failed connect shows
// in the error set.
inline int native_wait_connected(native_socket_t s, int timeout_ms) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) {
        return WSAETIMEDOUT;
    }
    if (ready < 0) {
        return WSAGetLastError();
    }
    if (FD_ISSET(s, &failed)) {
        int error = 0;
        int length = sizeof(error);
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        return error != 0 ? error : WSAECONNREFUSED;
    }
    return 0;
}
