#include "bench/bench_links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "bench/bench_options.h"
#include "bench/bench_report.h"

// Waits for bytes until the deadline and appends what one read gives to pending.
read_result_t read_some(link_t& link, std::int64_t deadline, double* arrival) {
    char buffer[65536];
    for (;;) {
        std::int64_t left_us = deadline - now_us();
        if (left_us <= 0 || stopping() || !link.in.valid()) {
            return read_result_t::timeout;
        }
        pollfd one{link.in.fd, POLLIN, 0};
        int slice_ms = static_cast<int>(std::min<std::int64_t>(left_us / 1000 + 1, 200));
        if (poll(&one, 1, slice_ms) <= 0) {
            continue;
        }
        ssize_t n = ::read(link.in.fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return read_result_t::closed;
        }
        if (arrival != nullptr) {
            *arrival = precise_us();
        }
        link.pending.append(buffer, static_cast<std::size_t>(n));
        return read_result_t::data;
    }
}

// Reads until text has arrived count times; consumes through its last occurrence.
bool wait_text(link_t& link, const std::string& text, long count, std::int64_t deadline) {
    long found = 0;
    for (;;) {
        std::size_t at;
        while ((at = link.pending.find(text)) != std::string::npos) {
            link.pending.erase(0, at + text.size());
            if (++found == count) {
                return true;
            }
        }
        // Only a partial occurrence at the end can still matter.
        if (link.pending.size() >= text.size()) {
            link.pending.erase(0, link.pending.size() - (text.size() - 1));
        }
        if (read_some(link, deadline) != read_result_t::data) {
            return false;
        }
    }
}

bool send_text(link_t& link, const std::string& text) {
    int fd = link.out.valid() ? link.out.fd : link.in.fd;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Asks the engine to quit and waits for the other side to close: by then the engine (or for
// socat the relay's engine) has ended. A direct engine is reaped.
void end_link(link_t& link) {
    if (link.in.valid()) {
        send_text(link, "quit\n");
        link.out.reset();
        std::int64_t deadline = now_us() + 10 * 1000000;
        while (read_some(link, deadline) == read_result_t::data) {
            link.pending.clear();
        }
        link.in.reset();
    }
    if (link.engine > 0) {
        reap_process(link.engine, 5000);
        link.engine = -1;
    }
}

link_t& link_t::operator=(link_t&& other) noexcept {
    if (this != &other) {
        end_link(*this);
        in = std::move(other.in);
        out = std::move(other.out);
        engine = other.engine;
        other.engine = -1;
        pending = std::move(other.pending);
    }
    return *this;
}

link_t::~link_t() {
    end_link(*this);
}

link_t open_direct(const engine_t& engine) {
    link_t link;
    int to_engine[2];
    int from_engine[2];
    if (pipe2(to_engine, O_CLOEXEC) != 0) {
        return link;
    }
    fd_t engine_in(to_engine[0]);
    link.out.reset(to_engine[1]);
    if (pipe2(from_engine, O_CLOEXEC) != 0) {
        link.out.reset();
        return link;
    }
    fd_t engine_out(from_engine[1]);
    link.in.reset(from_engine[0]);
    std::vector<std::string> argv = split_blanks(engine.args);
    argv.insert(argv.begin(), engine.path);
    streams_t streams;
    streams.in_fd = engine_in.fd;
    streams.out_fd = engine_out.fd;
    link.engine = spawn_process(argv, "", streams);
    if (link.engine <= 0) {
        link.in.reset();
        link.out.reset();
    }
    return link;
}

// A loopback connection from the source address (127.0.0.0/8) to the port, given up at the
// deadline. Small-write coalescing is off on our side, so only the server's side shows.
link_t open_tcp(int port, const char* source, std::int64_t deadline) {
    link_t link;
    fd_t sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) {
        return link;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        return link;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS) {
            return link;
        }
        bool writable = false;
        while (!writable && !stopping() && now_us() < deadline) {
            pollfd one{sock.fd, POLLOUT, 0};
            writable = poll(&one, 1, 200) > 0;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (!writable || error != 0) {
            return link;
        }
    }
    fcntl(sock.fd, F_SETFL, fcntl(sock.fd, F_GETFL) & ~O_NONBLOCK);
    int on = 1;
    setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    link.in = std::move(sock);
    return link;
}

void coalesce_small_writes(link_t& link) {
    if (link.in.valid() && !link.out.valid()) {
        int off = 0;
        setsockopt(link.in.fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off));
    }
}

link_t open_link(int target, const engine_t& engine, const char* source, std::int64_t deadline) {
    if (target == via_direct) {
        return open_direct(engine);
    }
    return open_tcp(target == via_socat ? engine.socat_port : engine.agent_port, source, deadline);
}

// Opens a link and waits for "uciok" after "uci": the handshake. Its time in microseconds, or
// a negative value when it failed.
double handshake(link_t* link, int target, const engine_t& engine, const char* source,
                 long limit_seconds) {
    std::int64_t deadline = seconds_from_now(limit_seconds);
    double start = precise_us();
    *link = open_link(target, engine, source, deadline);
    if (!link->in.valid() || !send_text(*link, "uci\n") ||
        !wait_text(*link, "uciok", 1, deadline)) {
        return -1;
    }
    return precise_us() - start;
}

// One "isready" to "readyok"; microseconds, or negative on failure.
double round_trip(link_t& link) {
    double start = precise_us();
    if (!send_text(link, "isready\n") || !wait_text(link, "readyok", 1, seconds_from_now(10))) {
        return -1;
    }
    return precise_us() - start;
}
