// port_grabber (Windows): tries to bind a port that the server listens on,
// with SO_REUSEADDR, on the loopback and the wildcard address of IPv4 and of
// IPv6, and prints each outcome. Run under Wine by the end-to-end case
// windows_only.no_other_program_binds_a_published_port_or_the_management_port.
//   port_grabber.exe PORT
// Prints "bind ADDRESS:PORT refused, WSA=N" or "bind ADDRESS:PORT TAKEN".
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

namespace {

// One bind attempt on a fresh socket; prints its outcome.
void try_bind(int family, const char* name, const char* port) {
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_storage address{};
    int length = 0;
    const u_short number = htons(static_cast<u_short>(std::atoi(port)));
    if (family == AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = number;
        inet_pton(AF_INET6, name, &ipv6->sin6_addr);
        length = sizeof(*ipv6);
    } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = number;
        inet_pton(AF_INET, name, &ipv4->sin_addr);
        length = sizeof(*ipv4);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        std::printf("bind %s:%s TAKEN\n", name, port);
    } else {
        std::printf("bind %s:%s refused, WSA=%d\n", name, port, WSAGetLastError());
    }
    closesocket(s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: port_grabber PORT\n");
        return 2;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 1;
    }
    try_bind(AF_INET, "127.0.0.1", argv[1]);
    try_bind(AF_INET, "0.0.0.0", argv[1]);
    try_bind(AF_INET6, "::1", argv[1]);
    try_bind(AF_INET6, "::", argv[1]);
    WSACleanup();
    return 0;
}
