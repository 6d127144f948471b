// IPv6 end to end: every port takes IPv6 clients beside IPv4 ones. An IPv6
// client is shown in its compressed form ("::1") in the log, the report and
// the identification, and named by the file-name form ("--1") in its pipes
// and instance copy; an IPv4 client on the same port keeps its names byte
// for byte. The management port and agentctl work over IPv6 too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using e2e::up_with_management;
namespace fs = std::filesystem;

constexpr int management_port = 53350;
const std::string scan_mark("scanisdone\0", 11);
const std::string query_mark = "<<<querydone\n\n";

// One command sent in one piece, and the reply up to its mark.
std::string command(tcp_client& client, const std::string& bytes, const std::string& mark) {
    client.clear();
    client.send(bytes);
    if (!client.read_until(mark)) {
        return "(reply incomplete) " + client.received();
    }
    return client.received();
}

// The value of "connected socket = N, from ADDRESS" for the client address.
std::string socket_of(const agent_run& agent, const std::string& address) {
    const std::string tail = ", from " + address;
    for (const std::string& message : agent.messages()) {
        const std::string head = "connected socket = ";
        if (message.compare(0, head.size(), head) == 0 && message.size() > tail.size() &&
            message.compare(message.size() - tail.size(), tail.size(), tail) == 0) {
            return message.substr(head.size(), message.size() - head.size() - tail.size());
        }
    }
    return "(none)";
}

// The log lines of one client's login, with the names of its pipes and copy.
std::vector<std::string> login_lines(const agent_run& agent, const std::string& shown,
                                     const std::string& name, const std::string& sock) {
    const std::string dir = agent.server_path("alpha") + agent_run::server_separator();
    return {
        "Engine (alpha)(ServIP:" + shown + ") received new connection from " + shown,
        "Creating request pipe (\\\\.\\pipe\\alpha_req_" + name + ")",
        "Creating response pipe, pipe_name=(\\\\.\\pipe\\alpha_rsp_" + name + ")",
        "new engine instance name=(ovi_" + name + "_alpha.exe)",
        "copy instance (cd /d \"" + dir + "\" && copy /Y \"alpha.exe\" \"ovi_" + name +
            "_alpha.exe\")",
        "connected socket = " + sock + ", from " + shown,
        ">>> Entered eng_i from client(" + shown + ", " + sock + ") via (alpha, " + shown + ")",
    };
}

// Each line begins a log message.
void expect_logged(const agent_run& agent, const std::vector<std::string>& lines) {
    const std::vector<std::string> messages = agent.messages();
    for (const std::string& line : lines) {
        bool found = false;
        for (const std::string& message : messages) {
            found = found || message.compare(0, line.size(), line) == 0;
        }
        EXPECT_TRUE(found) << "missing: " << line << "\n" << agent.log();
    }
}

TEST(ipv6, clients_of_both_families_on_one_port_are_shown_and_named_each_by_its_rule) {
    agent_run agent;
    const int port = e2e::serve(agent, {{"alpha", ""}}).front();
    tcp_client six = e2e::served_client(port, "", "::1");
    ASSERT_TRUE(six.connected());
    tcp_client four = e2e::served_client(port);
    ASSERT_TRUE(four.connected());
    // A second client of ::1 takes the suffix, as any address does.
    tcp_client six_again = e2e::served_client(port, "", "::1");
    ASSERT_TRUE(agent.wait_log("connected socket = ", 3));

    // The identification names the address the client reached.
    six.send("uci\n");
    EXPECT_TRUE(six.read_until("uciok\n"));
    EXPECT_EQ(six.received().compare(0, e2e::id_prefix("::1", "alpha").size(),
                                     e2e::id_prefix("::1", "alpha")),
              0)
        << six.received();
    four.send("uci\n");
    EXPECT_TRUE(four.read_until("uciok\n"));
    EXPECT_EQ(four.received().compare(0, e2e::id_prefix("127.0.0.1", "alpha").size(),
                                      e2e::id_prefix("127.0.0.1", "alpha")),
              0)
        << four.received();

    const std::string sock6 = socket_of(agent, "::1");
    const std::string sock4 = socket_of(agent, "127.0.0.1");
    expect_logged(agent, login_lines(agent, "::1", "--1", sock6));
    expect_logged(agent, login_lines(agent, "127.0.0.1", "127.0.0.1", sock4));
    EXPECT_EQ(agent.count_log("new engine instance name=(ovi_--1~2_alpha.exe)"), 1);
    EXPECT_EQ(agent.count_log("::ffff:"), 0);
    for (const char* copy : {"ovi_--1_alpha.exe", "ovi_--1~2_alpha.exe", "ovi_127.0.0.1_alpha.exe"}) {
        EXPECT_TRUE(fs::exists(agent.dir() + "/alpha/" + copy)) << copy;
    }

    ASSERT_TRUE(agent.has_management())
        << "port " << management_port << " is held by another server";
    tcp_client manager(management_port);
    const std::string report = command(manager, "query", query_mark);
    for (const auto& [shown, name, sock] :
         {std::make_tuple("::1", "--1", sock6), std::make_tuple("127.0.0.1", "127.0.0.1", sock4)}) {
        const std::string line = std::string("      * Client IP[") + shown + "] Socket(" + sock +
                                 ") Server IP[" + shown + "] Engine Instance(ovi_" + name +
                                 "_alpha.exe)\n";
        EXPECT_NE(report.find(line), std::string::npos) << line << report;
    }
}

TEST(ipv6, the_management_port_answers_over_ipv6) {
    agent_run agent;
    const int port = e2e::free_port();
    agent.add_engine("alpha", port);
    ASSERT_TRUE(up_with_management(agent));
    tcp_client manager(management_port, "", "::1");
    ASSERT_TRUE(manager.connected());
    EXPECT_EQ(command(manager, "scan", scan_mark),
              "QAV_X64WIN_::1_" + std::to_string(port) + "_alpha\n" + scan_mark);
    EXPECT_TRUE(agent.wait_log("[MGMT] Received new connection from ::1 via ::1\n"));
    EXPECT_TRUE(agent.wait_log("[MGMT] Local IP is (::1)\n"));
    EXPECT_NE(command(manager, "query", query_mark).find("Engine(alpha) TCP Port("),
              std::string::npos);
}

// A private /etc/hosts in a mount namespace of the test's own, unmounted at
// the end, so that a name resolves to ::1 alone.
struct private_hosts_t {
    bool mounted = false;
    std::string file;
    explicit private_hosts_t(const std::string& dir, const std::string& text) : file(dir + "/hosts") {
        e2e::write_file(file, text);
        mounted = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
    ~private_hosts_t() {
        if (mounted) {
            umount2("/etc/hosts", MNT_DETACH);
        }
    }
};

TEST(ipv6, agentctl_reaches_the_server_by_an_ipv6_address) {
    agent_run agent;
    ASSERT_TRUE(up_with_management(agent));
    for (const char* host : {"::1", "[::1]"}) {
        e2e::program_result_t result =
            e2e::run_program(e2e::agentctl_binary(), {"query", host, "53350"});
        EXPECT_EQ(result.status, 0) << host << ": " << result.err;
        EXPECT_NE(result.out.find("querydone"), std::string::npos) << host;
    }
    EXPECT_TRUE(agent.wait_log("[MGMT] Received new connection from ::1 via ::1\n", 2));
}

TEST(ipv6, agentctl_reaches_the_server_by_a_name_that_resolves_to_ipv6) {
    E2E_LINUX_ONLY("a private /etc/hosts needs a mount namespace of the test's own");
    agent_run agent;
    ASSERT_TRUE(up_with_management(agent));
    private_hosts_t hosts(agent.dir(), "::1 agent-ipv6-only\n");
    if (!hosts.mounted) {
        E2E_SKIP_FOR_WANT_OF("a private /etc/hosts needs root (a mount namespace)");
    }
    e2e::program_result_t result = e2e::run_program(e2e::agentctl_binary(), {"query", "agent-ipv6-only"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("querydone"), std::string::npos);
    EXPECT_TRUE(agent.wait_log("[MGMT] Received new connection from ::1 via ::1\n"));
}

TEST(ipv6, a_port_held_on_ipv6_alone_fails_at_bind_as_a_held_port_does) {
    // Held by an IPv6-only socket: IPv4 on the port would still be free.
    int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    agent_run agent;
    agent.add_engine("alpha", ntohs(address.sin6_port));
    agent.start_and_wait();
    EXPECT_TRUE(agent.wait_log("Engine (alpha) bind() failed. (" +
                               std::to_string(e2e::address_in_use_error()) + ")\n"));
    EXPECT_TRUE(agent.wait_log("<<< ERROR on engine socket: bind() failed\n"));
    EXPECT_TRUE(agent.wait_log("<<< Engine (alpha) closing listening socket...\n"));
    EXPECT_EQ(agent.console().find("Engine (alpha) waiting"), std::string::npos);
    close(holder);
}

TEST(ipv6, a_machine_without_ipv6_serves_ipv4_as_before_and_says_so_once) {
    E2E_LINUX_ONLY("the machine without IPv6 is a seccomp filter on a Linux process");
    agent_run agent;
    agent.use_binary(e2e::ipv6_limits_binary());
    const int port = e2e::free_port();
    agent.add_engine("alpha", port);
    ASSERT_TRUE(up_with_management(agent, {"none", e2e::agent_binary()}));
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections..."));
    tcp_client client = e2e::served_client(port);
    ASSERT_TRUE(client.connected());
    expect_logged(agent, login_lines(agent, "127.0.0.1", "127.0.0.1",
                                     socket_of(agent, "127.0.0.1")));
    // The management listener and the engine's found it; one line says it.
    EXPECT_EQ(agent.count_log("IPv6 is not available on this system, listening on IPv4 only\n"), 1);
    EXPECT_FALSE(tcp_client(port, "", "::1").connected());
    tcp_client manager(management_port);
    EXPECT_NE(command(manager, "query", query_mark).find("Client IP[127.0.0.1]"),
              std::string::npos);
}

// IPv6 sockets of this network namespace take IPv6 clients only unless told
// otherwise, until the end of the scope. The tests run in a namespace of
// their own, so no other program sees the change.
struct ipv6_only_default_t {
    const char* const path = "/proc/sys/net/ipv6/bindv6only";
    std::string before;
    bool set = false;
    ipv6_only_default_t() {
        before = e2e::read_file(path);
        set = !before.empty() && std::ofstream(path) << "1\n";
    }
    ~ipv6_only_default_t() {
        if (set) {
            std::ofstream(path) << before;
        }
    }
};

TEST(ipv6, without_dual_stack_sockets_each_family_gets_a_socket_of_its_own) {
    E2E_LINUX_ONLY("a system without dual-stack sockets is a seccomp filter on a Linux process");
    // As on a system without dual-stack sockets: an IPv6 socket takes IPv6
    // clients only, and the server cannot change that.
    ipv6_only_default_t ipv6_only;
    if (!ipv6_only.set) {
        E2E_SKIP_FOR_WANT_OF("setting the namespace's IPv6 default needs root");
    }
    agent_run agent;
    agent.use_binary(e2e::ipv6_limits_binary());
    const int port = e2e::free_port();
    agent.add_engine("alpha", port);
    ASSERT_TRUE(up_with_management(agent, {"v6only", e2e::agent_binary()}));
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections..."));
    tcp_client six = e2e::served_client(port, "", "::1");
    tcp_client four = e2e::served_client(port);
    ASSERT_TRUE(six.connected() && four.connected());
    expect_logged(agent, login_lines(agent, "::1", "--1", socket_of(agent, "::1")));
    expect_logged(agent, login_lines(agent, "127.0.0.1", "127.0.0.1",
                                     socket_of(agent, "127.0.0.1")));
    EXPECT_EQ(agent.count_log("IPv6 is not available"), 0);
    for (const char* host : {"::1", "127.0.0.1"}) {
        tcp_client manager(management_port, "", host);
        EXPECT_NE(command(manager, "query", query_mark).find("Engine(alpha)"), std::string::npos)
            << host;
    }
}

}  // namespace
