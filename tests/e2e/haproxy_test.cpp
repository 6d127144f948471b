// Two servers behind Debian's HAProxy, each in a network namespace of its
// own (both listen on the fixed management port), with clients from
// distinct addresses of a client namespace. HAProxy passes each connection
// on with a PROXY version 2 header, and checks each server by asking its
// management port for a report. The namespaces and the veth links between
// them are the test's own (198.18.0.0/15 addresses), made afresh and gone
// with their holder processes; nothing touches the test's own namespace.
//
//   clients 198.18.0.10-33 --- 198.18.0.1 HAProxy 198.18.1.1 --- 198.18.1.2 server 1
//                                                 198.18.2.1 --- 198.18.2.2 server 2
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace e2e {
namespace {

// A network namespace held by a sleeping process of its own; it ends with
// the holder, and with it the links inside.
class netns_t {
public:
    netns_t() : holder_("unshare", {"-n", "sleep", "600"}) {
        // unshare makes the namespace, then becomes the sleep.
        const std::string own = ns_link("self");
        const std::string path = "/proc/" + std::to_string(holder_.pid()) + "/ns/net";
        EXPECT_TRUE(eventually([&] { return ns_link(std::to_string(holder_.pid())) != own; }, 5s));
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path;
    }
    ~netns_t() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        holder_.end();
    }
    netns_t(const netns_t&) = delete;
    netns_t& operator=(const netns_t&) = delete;

    int fd() const { return fd_; }
    std::string pid() const { return std::to_string(holder_.pid()); }

private:
    static std::string ns_link(const std::string& pid) {
        char target[128] = {};
        const std::string link = "/proc/" + pid + "/ns/net";
        ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    }
    background_program holder_;
    int fd_ = -1;
};

// The calling thread works in the namespace while the object lives: the
// sockets it opens and the programs it starts belong there.
class inside_t {
public:
    explicit inside_t(const netns_t& ns) : own_(::open("/proc/thread-self/ns/net", O_RDONLY)) {
        EXPECT_EQ(setns(ns.fd(), CLONE_NEWNET), 0);
    }
    ~inside_t() {
        setns(own_, CLONE_NEWNET);
        ::close(own_);
    }
    inside_t(const inside_t&) = delete;
    inside_t& operator=(const inside_t&) = delete;

private:
    int own_;
};

void run_ip(const netns_t& ns, const std::vector<std::string>& args) {
    inside_t inside(ns);
    program_result_t result = run_program("ip", args, 10s);
    ASSERT_EQ(result.status, 0) << "ip";
}

// A veth pair from one namespace to another, each end with its address.
void link_namespaces(const netns_t& a, const std::string& a_name, const std::string& a_address,
                     const netns_t& b, const std::string& b_name, const std::string& b_address) {
    run_ip(a, {"link", "add", a_name, "type", "veth", "peer", "name", b_name, "netns", b.pid()});
    run_ip(a, {"addr", "add", a_address, "dev", a_name});
    run_ip(a, {"link", "set", a_name, "up"});
    run_ip(b, {"addr", "add", b_address, "dev", b_name});
    run_ip(b, {"link", "set", b_name, "up"});
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (std::size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size())) {
        text->replace(at, from.size(), to);
    }
}

// The haproxy.cfg of the README's "More than one machine", as written there.
std::string readme_haproxy_config() {
    const std::string readme = read_file(README_PATH);
    const std::string open = "```haproxy\n";
    const std::size_t start = readme.find(open);
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = readme.find("```", start + open.size());
    return readme.substr(start + open.size(), end - start - open.size());
}

std::string client_address(int k) {
    return "198.18.0." + std::to_string(k);
}

// A client of the published engine through HAProxy, from its own address.
struct client_t {
    std::string address;
    tcp_client connection;
};

client_t uci_client(const netns_t& clients, int port, int k) {
    inside_t inside(clients);
    client_t client{client_address(k), tcp_client(port, client_address(k), "198.18.0.1")};
    client.connection.send("uci\n");
    return client;
}

std::string query(const netns_t& ns) {
    inside_t inside(ns);
    tcp_client management(53350);
    management.send("query");
    EXPECT_TRUE(management.read_until("<<<querydone"));
    return management.received();
}

TEST(haproxy, two_servers_behind_haproxy_serve_clients_under_their_own_addresses) {
    E2E_LINUX_ONLY("network namespaces and HAProxy are Linux's");
    // CI runs as root; a run that cannot make namespaces fails rather than
    // passing without having looked.
    ASSERT_EQ(geteuid(), 0u) << "this test makes network namespaces and needs root";
    ASSERT_EQ(run_program("haproxy", {"-v"}).status, 0) << "HAProxy is not installed";

    netns_t balancer;
    netns_t server_ns[2];
    netns_t clients;
    for (const netns_t* ns : {&balancer, &server_ns[0], &server_ns[1], &clients}) {
        run_ip(*ns, {"link", "set", "lo", "up"});
    }
    link_namespaces(balancer, "h0", "198.18.0.1/24", clients, "c0", "198.18.0.10/24");
    for (int k = 11; k <= 33; ++k) {
        run_ip(clients, {"addr", "add", client_address(k) + "/24", "dev", "c0"});
    }
    link_namespaces(balancer, "h1", "198.18.1.1/24", server_ns[0], "s1", "198.18.1.2/24");
    link_namespaces(balancer, "h2", "198.18.2.1/24", server_ns[1], "s2", "198.18.2.2/24");

    // Each server trusts the headers of its balancer link only, lets it
    // (and loopback) manage, and server 2 serves every client but 198.18.0.30.
    const int port = 7001;  // the README's
    agent_run servers[2];
    const std::string policies[2] = {
        "proxy 198.18.1.1\nmanage 127.0.0.1 198.18.1.1\n",
        "proxy 198.18.2.1\nmanage 127.0.0.1 198.18.2.1\n"
        "allow 198.18.0.0/28 198.18.0.16/29 198.18.0.24/30 198.18.0.28/31 198.18.0.31 "
        "198.18.0.32/31\n",
    };
    for (int i = 0; i < 2; ++i) {
        write_file(servers[i].dir() + "/orvane_agent.policy", policies[i]);
        servers[i].add_engine("e1", port);
        inside_t inside(server_ns[i]);
        servers[i].start_and_wait();
        ASSERT_TRUE(servers[i].wait_console("Engine (e1) waiting for connections"));
        ASSERT_TRUE(servers[i].wait_log("<<< Engine scan done"));
    }

    // The README's configuration, pointed at the test's servers and
    // checking more often.
    std::string text = readme_haproxy_config();
    ASSERT_FALSE(text.empty()) << "no haproxy block in the README";
    replace_all(&text, "192.0.2.11", "198.18.1.2");
    replace_all(&text, "192.0.2.12", "198.18.2.2");
    replace_all(&text, "inter 5s", "inter 500ms");
    const std::string config = servers[0].dir() + "/haproxy.cfg";
    write_file(config, text);
    std::unique_ptr<background_program> haproxy;
    {
        inside_t inside(balancer);
        haproxy = std::make_unique<background_program>(
            "haproxy", std::vector<std::string>{"-f", config, "-db"});
    }
    // Health checks arrive as LOCAL headers and are answered as the
    // balancer's own management connections.
    for (int i = 0; i < 2; ++i) {
        const std::string link = i == 0 ? "198.18.1.1" : "198.18.2.1";
        ASSERT_TRUE(servers[i].wait_log("[MGMT] PROXY v2 header from balancer " + link +
                                        " without client address"))
            << servers[i].log() << haproxy->output();
        ASSERT_TRUE(servers[i].wait_log("[MGMT] received cmd=query")) << servers[i].log();
    }

    // 20 clients at once, each held open: leastconn spreads them.
    std::vector<client_t> served;
    for (int k = 10; k < 30; ++k) {
        served.push_back(uci_client(clients, port, k));
    }
    std::map<std::string, int> server_of;
    for (client_t& client : served) {
        ASSERT_TRUE(client.connection.read_until("uciok\n"))
            << client.address << ": " << client.connection.received() << haproxy->output();
        // The name shows the address the client reached: HAProxy's.
        EXPECT_NE(client.connection.received().find(id_prefix("198.18.0.1", "e1")),
                  std::string::npos)
            << client.connection.received();
        for (int i = 0; i < 2; ++i) {
            if (servers[i].count_log("received new connection from " + client.address + "\n") > 0) {
                server_of[client.address] = i;
            }
        }
    }
    int counts[2] = {0, 0};
    for (const auto& entry : server_of) {
        ++counts[entry.second];
    }
    EXPECT_EQ(server_of.size(), served.size());
    EXPECT_GT(counts[0], 0);
    EXPECT_GT(counts[1], 0);
    for (int i = 0; i < 2; ++i) {
        const std::string report = query(server_ns[i]);
        for (const auto& entry : server_of) {
            const bool listed = report.find("Client IP[" + entry.first + "] ") != std::string::npos;
            EXPECT_EQ(listed, entry.second == i) << entry.first << "\n" << report;
        }
        EXPECT_NE(report.find("Server IP[198.18.0.1]"), std::string::npos) << report;
        // Instances are named by the client, not by the balancer.
        EXPECT_EQ(servers[i].count_log("from 198.18." + std::to_string(i + 1) + ".1\n"), 0);
    }

    // Server 1 ends: HAProxy's check finds it down, and new clients go to
    // server 2, which refuses 198.18.0.30 by its own address.
    EXPECT_EQ(servers[0].stop(SIGTERM), SIGTERM);
    ASSERT_TRUE(haproxy->wait_output("stockfish_servers/a is DOWN")) << haproxy->output();
    for (int k : {31, 32, 33}) {
        client_t late = uci_client(clients, port, k);
        EXPECT_TRUE(late.connection.read_until("uciok\n")) << late.address;
        EXPECT_EQ(servers[1].count_log("received new connection from " + late.address + "\n"), 1);
    }
    client_t refused = uci_client(clients, port, 30);
    EXPECT_TRUE(refused.connection.wait_closed());
    EXPECT_EQ(refused.connection.received().find("uciok"), std::string::npos);
    EXPECT_TRUE(servers[1].wait_log("refused by engine (e1): not in the allow lines"))
        << servers[1].log();
    EXPECT_EQ(servers[1].count_log("Client (198.18.0.30, "), 1) << servers[1].log();
    EXPECT_FALSE(std::filesystem::exists(servers[1].dir() + "/e1/ovi_198.18.0.30_e1.exe"));
}

}  // namespace
}  // namespace e2e
