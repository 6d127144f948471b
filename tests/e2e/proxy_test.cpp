// PROXY protocol headers from a listed balancer (127.0.0.2 here, by a
// "proxy" line of the policy file): the server serves the client under the
// header's addresses everywhere, refuses a bad or missing header before
// anything is set up, and never trusts a header from anyone else.
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace e2e {
namespace {

// This is the balancer's address. It matches the "proxy" line that SetUp writes.
const char balancer[] = "127.0.0.2";

std::string v2_tcp6_header() {
    // 2001:db8::7 port 51000 reached 2001:db8::1 port 7001
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16);
    const unsigned char block[] = {0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,   0, 0, 0, 0, 0, 0,
                                   0,    7,    0x20, 0x01, 0x0d, 0xb8, 0,    0,   0, 0, 0, 0, 0, 0,
                                   0,    0,    0,    1,    0xC7, 0x38, 0x1B, 0x59};
    // The unsigned block is reinterpreted as char so it can be appended byte for byte with its own
    // size.
    return header + std::string(reinterpret_cast<const char*>(block), sizeof(block));
}

class proxy_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The policy is written before serve so the agent reads it at start. allow lists the
        // header addresses, so the real clients pass. manage covers loopback, so query() is
        // answered.
        write_file(agent_.dir() + "/orvane_agent.policy",
                   std::string("proxy ") + balancer + "\n" +
                       "allow 127.0.0.0/8 198.18.0.7 2001:db8::7\n"
                       "manage 127.0.0.0/8 198.18.0.7\n");
        port_ = serve(agent_, {{"e1", ""}})[0];
    }
    // The report's lines for the engine's clients.
    std::string query() {
        tcp_client management(53350);
        management.send("query");
        EXPECT_TRUE(management.read_until("<<<querydone"));
        return management.received();
    }
    agent_run agent_;
    int port_ = 0;
};

TEST_F(proxy_test, client_is_served_under_the_headers_addresses) {
    struct case_t {
        const char* name;
        std::string header;
        const char* client_ip;
        // Colons become '-' here. For example, "2001:db8::7" becomes "2001-db8--7".
        const char* file_name;  // of the client in the instance file name
        const char* reached_ip;
    };
    const case_t cases[] = {
        {"v1 TCP4", "PROXY TCP4 198.18.0.7 127.0.0.9 51000 7001\r\n", "198.18.0.7", "198.18.0.7",
         "127.0.0.9"},
        {"v2 TCP6", v2_tcp6_header(), "2001:db8::7", "2001-db8--7", "2001:db8::1"},
        {"v1 UNKNOWN: the balancer's own", "PROXY UNKNOWN\r\n", balancer, balancer, "127.0.0.1"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The header and the first commands in one send: what follows the
        // header is the client's.
        tcp_client client(port_, balancer);
        ASSERT_TRUE(client.connected());
        // The header and "uci" travel in one segment. The server must split them exactly at the
        // header's end.
        client.send(c.header + "uci\n");
        ASSERT_TRUE(client.read_until("uciok\n")) << agent_.log();
        EXPECT_NE(client.received().find(id_prefix(c.reached_ip, "e1")), std::string::npos)
            << client.received();
        EXPECT_TRUE(
            agent_.wait_log(std::string("received new connection from ") + c.client_ip + "\n"));
        const std::string report = query();
        EXPECT_NE(report.find(std::string("Client IP[") + c.client_ip + "] "), std::string::npos)
            << report;
        EXPECT_NE(report.find(std::string("Server IP[") + c.reached_ip + "]"), std::string::npos)
            << report;
        EXPECT_NE(report.find(std::string("Engine Instance(ovi_") + c.file_name + "_e1.exe)"),
                  std::string::npos)
            << report;
        // Nothing of the header reached the engine as a command.
        EXPECT_EQ(agent_.count_log("received UCI cmd >> PROXY"), 0);
        EXPECT_EQ(agent_.count_log("received UCI cmd >> \\r\\n"), 0);
        client.close();
        // The test waits until the report drops this client, so the next case cannot match a stale
        // entry.
        EXPECT_TRUE(eventually([&] {
            return query().find(std::string("Client IP[") + c.client_ip + "]") == std::string::npos;
        }));
    }
}

TEST_F(proxy_test, bad_headers_are_closed_before_anything_is_set_up) {
    struct case_t {
        const char* name;
        std::string sent;
        const char* log_text;
    };
    const case_t cases[] = {
        {"UCI without a header", "uci\n", "refused (no PROXY protocol signature)"},
        {"malformed", "PROXY TCP4 198.18.0.7 127.0.0.9 51000\r\n", "refused (not four fields"},
        {"oversized", "PROXY UNKNOWN " + std::string(200, 'x') + "\r\n",
         "refused (version 1 line longer than 107 bytes)"},
        {"log forgery in a header",
         "PROXY TCP4 198.18.0.7\n2026-01-01.00:00:00 Agent Server[x] forged\r\n",
         "refused (line ends without CR LF), closing socket"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_client client(port_, balancer);
        client.send(c.sent);
        EXPECT_TRUE(client.wait_closed());
        EXPECT_TRUE(agent_.wait_log(c.log_text)) << agent_.log();
    }
    // A silent balancer is closed after 3 s; a client that comes meanwhile
    // is served at once.
    tcp_client silent(port_, balancer);
    tcp_client other = served_client(port_);
    // The 3-second timeout has not fired yet when the other client is served.
    EXPECT_EQ(agent_.count_log("no whole PROXY header"), 0);
    EXPECT_TRUE(silent.wait_closed());
    EXPECT_TRUE(
        agent_.wait_log("Engine (e1) no whole PROXY header from balancer 127.0.0.2 within 3 "
                        "seconds"));
    EXPECT_EQ(agent_.count_log("received new connection from 127.0.0.2"), 0);
    EXPECT_EQ(agent_.count_log("Creating request pipe"), 1);  // the other client's
    // foreign_lines() must be empty after all the cases above, the forgery included.
    EXPECT_TRUE(agent_.foreign_lines().empty());
}

TEST_F(proxy_test, allow_applies_to_the_real_client_address) {
    tcp_client refused(port_, balancer);
    refused.send("PROXY TCP4 198.18.0.8 127.0.0.9 51000 7001\r\nuci\n");
    EXPECT_TRUE(refused.wait_closed());
    EXPECT_EQ(refused.received().find("uciok"), std::string::npos);
    EXPECT_EQ(agent_.count_log("Creating request pipe"), 0);
    EXPECT_TRUE(agent_.wait_log("Client (198.18.0.8, "));
    EXPECT_TRUE(agent_.wait_log("refused by engine (e1): not in the allow lines"));
}

TEST_F(proxy_test, management_through_the_balancer) {
    tcp_client management(53350, balancer);
    management.send("PROXY TCP4 198.18.0.7 127.0.0.9 51000 53350\r\nquery");
    EXPECT_TRUE(management.read_until("<<<querydone")) << agent_.log();
    // The management log names the header's client and the address it reached.
    EXPECT_TRUE(agent_.wait_log("[MGMT] Received new connection from 198.18.0.7 via 127.0.0.9"));
}

TEST_F(proxy_test, header_from_an_unlisted_address_is_client_data) {
    // The forger uses the default source, which is not listed as a proxy. Its header goes to the
    // engine as an ordinary UCI command, and the client stays 127.0.0.1.
    tcp_client forger(port_);
    forger.send("PROXY TCP4 198.18.0.7 127.0.0.9 51000 7001\r\n");
    forger.send("uci\n");
    ASSERT_TRUE(forger.read_until("uciok\n"));
    EXPECT_NE(forger.received().find(id_prefix("127.0.0.1", "e1")), std::string::npos);
    EXPECT_TRUE(agent_.wait_log("received UCI cmd >> PROXY TCP4 198.18.0.7 127.0.0.9 51000 7001"));
    EXPECT_EQ(agent_.count_log("PROXY v1 header"), 0);
    EXPECT_NE(query().find("Client IP[127.0.0.1] "), std::string::npos);
}

}  // namespace
}  // namespace e2e
