// A real listener on loopback with real connections: a balancer's
// connection reaches the connection handler only with a whole PROXY
// header, under the header's addresses, with the client's data after the
// header left on the socket; a bad, missing or cut header closes it; other
// connections are handed over meanwhile.
#include "net/proxy_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/err_log.h"
#include "core/server_globals.h"
#include "net/listener.h"

namespace {

using namespace std::chrono_literals;

// A port the kernel has just found free; tests of this file run in parallel.
std::string free_port() {
    // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
    // The socket is closed so that the listener can bind the same port.
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised: port 0, and the all-zero address, so any local interface.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof(address);
    ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(sock);
    // sin_port is in network byte order, so ntohs turns it into the number the listener is opened
    // with.
    return std::to_string(ntohs(address.sin_port));
}

// One connection the listener handed to on_connection. client_ip and reached_ip are the addresses
// it was served under.
struct handed_over_t {
    os_socket_t sock;
    std::string client_ip;
    std::string reached_ip;
};

// This state is shared between the listener thread and the test thread. lock guards handed_over,
// and changed wakes handed() after each push.
std::mutex lock;
std::condition_variable changed;
std::vector<handed_over_t> handed_over;
// Read on the listener thread when it asks whether a peer is a listed balancer, so it is atomic.
std::atomic<bool> balancer_peers{false};

// Ignores the address: every peer counts as a balancer, or none does, according to the flag at the
// moment of the check.
bool test_is_balancer(const char*) {
    return balancer_peers.load();
}

// Stores the socket so TearDown can close it. peer_host is recorded as the client address, which
// for a balancer is the one taken from its header.
void on_connection(void*, os_socket_t sock, const char* peer_host, const char* server_ip, bool) {
    std::lock_guard<std::mutex> hold(lock);
    handed_over.push_back({sock, peer_host, server_ip});
    changed.notify_all();
}

void on_client(void*, os_socket_t) {}

// An engine listener in a thread of its own, in a private directory for
// its log; ended by the stop flag.
class proxy_reader_test : public ::testing::Test {
protected:
    // The log file is written relative to the working directory, so each test changes into its own
    // mkdtemp directory. mkdtemp replaces the XXXXXX in pattern in place. The listener is opened
    // before its thread starts, so connect_as can connect as soon as SetUp returns.
    void SetUp() override {
        char pattern[] = "/tmp/proxy_reader_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(getcwd(old_cwd_, sizeof(old_cwd_)) != nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        os_socket_startup();
        handed_over.clear();
        // Installed before the thread starts, so the listener never runs without the test's
        // balancer check.
        orvane_is_balancer = test_is_balancer;
        orvane_exiting = 0;
        orvane_listener_init(&listener_, "e1", true);
        port_ = free_port();
        orvane_listener_open(&listener_, port_.c_str());
        thread_ = std::thread(
            [this] { orvane_listener_run(&listener_, on_connection, on_client, nullptr); });
    }
    void TearDown() override {
        // Setting the stop flag ends orvane_listener_run. The join must come before
        // orvane_listener_close so the thread stops using the listener before it is closed.
        orvane_exiting = 1;
        thread_.join();
        orvane_listener_close(&listener_);
        orvane_exiting = 0;
        orvane_is_balancer = nullptr;
        // on_connection keeps each handed-over socket open, so they are closed here.
        for (const handed_over_t& h : handed_over) {
            os_close_socket(h.sock);
        }
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::filesystem::remove_all(dir_);
    }

    os_socket_t connect_as(bool balancer) {
        // Set before connecting, so the listener's check at accept time sees the role the test
        // wants.
        balancer_peers = balancer;
        os_socket_t sock = os_connect("127.0.0.1", port_.c_str(), 5000);
        EXPECT_NE(sock, os_invalid_socket);
        return sock;
    }
    static void send_text(os_socket_t sock, const std::string& text) {
        os_send_all(sock, text.data(), text.size());
    }
    // Waits until count connections have been handed over.
    bool handed(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate guards against spurious wake-ups. The result is false only if fewer than
        // count arrived within limit.
        return changed.wait_for(hold, limit, [&] { return handed_over.size() >= count; });
    }
    // What the server end of a handed-over connection receives next.
    static std::string received(os_socket_t sock, std::size_t count) {
        std::string text;
        char buf[256];
        while (text.size() < count) {
            unsigned char ready = 0;
            if (os_wait_readable(&sock, 1, &ready, 5000) <= 0) {
                break;
            }
            long n = os_recv(sock, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    // True when the server closes the connection within the limit.
    static bool closed_by_server(os_socket_t sock, int limit_ms) {
        unsigned char ready = 0;
        char buf[64];
        return os_wait_readable(&sock, 1, &ready, limit_ms) == 1 &&
               os_recv(sock, buf, sizeof(buf)) <= 0;
    }
    // Reads the listener's log file from the test's private directory.
    std::string log() {
        std::ifstream in(dir_ + "/" + err_file_name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string port_;
    orvane_listener_t listener_;
    std::thread thread_;
    std::string dir_;
    char old_cwd_[4096];
};

// The header arrives in three pieces with pauses between them. Nothing may be handed over until
// the final "\r\n", and the "uci\n" sent with it must still be on the socket afterwards.
TEST_F(proxy_reader_test, header_split_across_sends_then_client_data_stays_on_the_socket) {
    os_socket_t client = connect_as(true);
    send_text(client, "PROXY TCP4 198.18.0.7 ");
    std::this_thread::sleep_for(100ms);
    send_text(client, "198.18.1.1 51000 7");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(handed_over.empty());
    send_text(client, "001\r\nuci\n");
    ASSERT_TRUE(handed(1));
    EXPECT_EQ(handed_over[0].client_ip, "198.18.0.7");
    EXPECT_EQ(handed_over[0].reached_ip, "198.18.1.1");
    EXPECT_EQ(received(handed_over[0].sock, 4), "uci\n");
    EXPECT_NE(log().find("Engine (e1) PROXY v1 header from balancer 127.0.0.1: client 198.18.0.7 "
                         "port 51000 reached 198.18.1.1 port 7001"),
              std::string::npos);
    os_close_socket(client);
}

TEST_F(proxy_reader_test, local_header_is_served_with_the_balancers_own_addresses) {
    os_socket_t client = connect_as(true);
    // The 16 bytes are a version 2 LOCAL header with a zero-length block. "query" follows it at
    // once and must stay unread by the reader.
    send_text(client, std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16) + "query");
    ASSERT_TRUE(handed(1));
    // For LOCAL, both addresses come from the connection itself: the test's loopback peer and the
    // loopback address it reached.
    EXPECT_EQ(handed_over[0].client_ip, "127.0.0.1");
    EXPECT_EQ(handed_over[0].reached_ip, "127.0.0.1");
    EXPECT_EQ(received(handed_over[0].sock, 5), "query");
    os_close_socket(client);
}

// Each case must end with the server closing the connection, nothing handed over, and its reason
// in the log. "forged line end" puts a bare LF inside the line. "oversized" sends 134 bytes with
// no line end. "cut by the balancer" stops sending partway through the header.
TEST_F(proxy_reader_test, bad_cut_or_missing_headers_close_the_connection_unserved) {
    struct case_t {
        const char* name;
        std::string sent;
        bool close_after_send;
        const char* log_text;
    };
    const case_t cases[] = {
        {"UCI instead of a header", "uci\n", false,
         "PROXY header from balancer 127.0.0.1 refused (no PROXY protocol signature), closing "
         "socket"},
        {"forged line end", "PROXY TCP4 1.2.3.4\n2001 1 2\r\n", false,
         "refused (line ends without CR LF), closing socket"},
        {"oversized", "PROXY UNKNOWN " + std::string(120, 'x'), false,
         "refused (version 1 line longer than 107 bytes)"},
        {"cut by the balancer", "PROXY TCP4 1.2", true,
         "balancer 127.0.0.1 closed before its PROXY header was whole"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        os_socket_t client = connect_as(true);
        send_text(client, c.sent);
        if (c.close_after_send) {
            // Half-closing the sending side gives the server end of stream before the header is
            // whole.
            os_shutdown_send(client);
        }
        EXPECT_TRUE(closed_by_server(client, 5000));
        os_close_socket(client);
    }
    EXPECT_TRUE(handed_over.empty());
    const std::string text = log();
    for (const case_t& c : cases) {
        EXPECT_NE(text.find(c.log_text), std::string::npos) << c.name << "\n" << text;
    }
    // The header's control bytes are escaped in the line.
    EXPECT_NE(text.find("PROXY TCP4 1.2.3.4\\n2001"), std::string::npos) << text;
}

// The 200 ms pause lets the listener accept the silent connection while balancer_peers is still
// true. The next connect_as sets it to false.
TEST_F(proxy_reader_test, a_silent_balancer_is_closed_after_3_s_while_others_are_served) {
    os_socket_t silent = connect_as(true);
    send_text(silent, "PROXY TCP4");
    std::this_thread::sleep_for(200ms);
    // An unlisted peer's header is client data: handed over at once with
    // the peer's own address, its bytes left for the relay.
    os_socket_t other = connect_as(false);
    const std::string forged = "PROXY TCP4 198.18.0.9 198.18.1.1 1 2\r\n";
    send_text(other, forged);
    // The unlisted peer must be served within 2 s, while the silent balancer is still waiting out
    // its 3 s.
    ASSERT_TRUE(handed(1, 2s));
    EXPECT_EQ(handed_over[0].client_ip, "127.0.0.1");
    EXPECT_EQ(received(handed_over[0].sock, forged.size()), forged);
    // 10 s is well beyond the 3 s deadline. A size of exactly 1 afterwards shows the silent
    // connection was never handed over.
    EXPECT_TRUE(closed_by_server(silent, 10000));
    EXPECT_EQ(handed_over.size(), 1u);
    EXPECT_NE(log().find("no whole PROXY header from balancer 127.0.0.1 within 3 seconds, closing "
                         "socket"),
              std::string::npos);
    os_close_socket(silent);
    os_close_socket(other);
}

}  // namespace
