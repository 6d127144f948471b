// port_grabber (Windows): tries to bind a port that the server listens on,
// with SO_REUSEADDR, on the loopback address and on all addresses, and
// prints each outcome. Run under Wine by the end-to-end case
// windows_only.no_other_program_binds_a_published_port_or_the_management_port.
//   port_grabber.exe PORT
// Prints "bind ADDRESS:PORT refused, WSA=N" or "bind ADDRESS:PORT TAKEN".
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: port_grabber PORT\n");
        return 2;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 1;
    }
    const unsigned long addresses[] = {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)};
    const char* const names[] = {"127.0.0.1", "0.0.0.0"};
    for (int i = 0; i < 2; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
        address.sin_addr.s_addr = addresses[i];
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            std::printf("bind %s:%s TAKEN\n", names[i], argv[1]);
        } else {
            std::printf("bind %s:%s refused, WSA=%d\n", names[i], argv[1], WSAGetLastError());
        }
        closesocket(s);
    }
    WSACleanup();
    return 0;
}
