// Publishing engines: the configuration scan at start-up, the launch
// threads, the engine listeners, and their failure paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using e2e::up_with_management;

// Index of the first message containing text at or after from; -1 if none.
int find_message(const std::vector<std::string>& messages, const std::string& text, int from = 0) {
    // The search starts at from, so callers can look for a later match only.
    for (int i = from; i < static_cast<int>(messages.size()); ++i) {
        if (messages[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

// Asserts that the texts appear in this order in the log.
void expect_in_order(const agent_run& agent, const std::vector<std::string>& texts) {
    // A snapshot of the log is taken once. at moves past each match, so a text given twice needs
    // two separate messages.
    std::vector<std::string> messages = agent.messages();
    int at = 0;
    for (const std::string& text : texts) {
        int found = find_message(messages, text, at);
        ASSERT_GE(found, 0) << "missing or out of order: " << text << "\n" << agent.log();
        at = found + 1;
    }
}

// Seconds of CPU the process has used (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind(')') skips the process name, which may itself hold spaces or ')'. The +2 steps over ")
    // ", so the first field read is field 3.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    // utime and stime are in clock ticks. For example, 150 ticks at 100 per second is 1.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(publish, every_engine_listens_and_duplicates_open_nothing) {
    agent_run agent;
    // ports[2] goes only to the duplicate alpha line and must stay closed.
    int ports[3] = {e2e::free_port(), e2e::free_port(), e2e::free_port()};
    agent.add_engine("alpha", ports[0]);
    agent.add_engine("beta", ports[1], "-t");
    agent.add_conf_line("alpha " + std::to_string(ports[2]) + " alpha.exe");  // a duplicate
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (beta) waiting for connections..."));
    ASSERT_TRUE(agent.wait_log("<<< Engine scan done, lock released by client socket"));
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_launch for engine(alpha)"));
    expect_in_order(agent,
                    {">>> Client socket (0) acquired lock to scan/load engine...",
                     "Engine n(alpha) p(" + std::to_string(ports[0]) + ") exe(alpha.exe) arg()",
                     ">>> Entered eng_launch (alpha)", "Launching new engine (alpha)",
                     ">>> Engine (alpha) creating listening socket...",
                     "Engine n(beta) p(" + std::to_string(ports[1]) + ") exe(beta.exe) arg(-t)",
                     "<<< Engine scan done, lock released by client socket"});
    // Two launches enter for alpha. The second finds alpha already there and leaves without
    // launching.
    expect_in_order(agent, {">>> Entered eng_launch (alpha)", ">>> Entered eng_launch (alpha)",
                            "Engine (alpha) exist!", "<<< Exited eng_launch for engine(alpha)"});
    EXPECT_EQ(agent.count_log("Launching new engine (alpha)"), 1);
    for (int port : {ports[0], ports[1]}) {
        tcp_client client(port);
        EXPECT_TRUE(client.connected()) << port;
    }
    EXPECT_FALSE(tcp_client(ports[2]).connected());
    std::string console = agent.console();
    // find equals rfind only if the text appears at most once. This is checked after the wait, so
    // it appears exactly once.
    EXPECT_EQ(console.find("Engine (alpha) waiting"), console.rfind("Engine (alpha) waiting"));
    // The agent is expected to report SIGINT as the way it ended.
    EXPECT_EQ(agent.stop(SIGINT), SIGINT);
}

TEST(publish, a_held_port_fails_at_bind_and_leaves_the_registry_unchanged) {
    // A port of 0 (from the zero-initialised address) lets the kernel pick a free port.
    // getsockname then reads it back. The listening holder makes the agent's bind fail with
    // address in use.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof(address);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    agent_run agent;
    agent.add_engine("alpha", port);
    ASSERT_TRUE(up_with_management(agent));
    ASSERT_TRUE(agent.wait_log("<<< Engine (alpha) closing listening socket..."));
    expect_in_order(
        agent, {"Engine (alpha) bind() failed. (" + std::to_string(e2e::address_in_use_error()) + ")",
                "<<< ERROR on engine socket: bind() failed",
                "<<< Engine (alpha) closing listening socket...",
                "<<< Exited eng_launch for engine(alpha)"});
    EXPECT_EQ(agent.console().find("Engine (alpha)"), std::string::npos);
    // Closing the holder frees the port before the rescan.
    close(holder);
    // Not registered, its name given back: the report shows no engine, and a
    // rescan publishes it now that the port is free.
    tcp_client manager(e2e::management_port);
    manager.send("query");
    ASSERT_TRUE(manager.read_until("<<<querydone\n\n"));
    EXPECT_EQ(manager.received().find("Engine(alpha)"), std::string::npos);
    manager.clear();
    manager.send("scan");
    ASSERT_TRUE(manager.read_until(std::string("scanisdone\0", 11)));
    EXPECT_TRUE(agent.wait_console("Engine (alpha) waiting for connections..."));
    // The rescan finds no alpha registered, so it launches it fresh instead of reporting "exist!".
    EXPECT_EQ(agent.count_log("Engine (alpha) exist!"), 0);
}

TEST(publish, two_lines_of_one_name_publish_one_engine_however_slow_the_listen) {
    // In this build every listener pauses 120 ms before listen(), so the
    // second line's launch, 50 ms later, runs while the first is opening.
    agent_run agent;
    agent.use_binary(e2e::slow_listen_agent_binary());
    const int first = e2e::free_port();
    const int second = e2e::free_port();
    agent.add_engine("dup", first);
    agent.add_conf_line("dup " + std::to_string(second) + " dup.exe");
    ASSERT_TRUE(up_with_management(agent));
    ASSERT_TRUE(agent.wait_log("<<< Engine scan done, lock released by client socket"));
    ASSERT_TRUE(agent.wait_log("Engine (dup) exist!"));
    ASSERT_TRUE(agent.wait_console("Engine (dup) waiting for connections..."));
    EXPECT_EQ(agent.count_log("Launching new engine (dup)"), 1);
    EXPECT_EQ(agent.count_log("Engine (dup) exist!"), 1);
    // Only one listener is created, even though the second launch ran while the first was still
    // opening.
    EXPECT_EQ(agent.count_log(">>> Engine (dup) creating listening socket..."), 1);
    tcp_client client(first);
    ASSERT_TRUE(client.connected());
    client.send("uci\n");
    EXPECT_TRUE(client.read_until("uciok"));
    // The second line's port is never opened.
    EXPECT_FALSE(tcp_client(second).connected());
    tcp_client manager(e2e::management_port);
    manager.send("query");
    ASSERT_TRUE(manager.read_until("<<<querydone\n\n"));
    const std::string& report = manager.received();
    std::size_t at = report.find("Engine(dup)");
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_EQ(report.find("Engine(dup)", at + 1), std::string::npos) << report;
}

TEST(publish, a_port_given_as_a_service_name_listens_on_that_port) {
    // A service from the resolver's list whose port is free here.
    std::ifstream services("/etc/services");
    std::string name;
    int port = 0;
    // The loop stops at the first usable service.
    for (std::string line; std::getline(services, line) && port == 0;) {
        std::istringstream fields(line);
        std::string service;
        std::string port_proto;
        // A blank line fails the extraction and is skipped, and so are comment lines.
        if (!(fields >> service >> port_proto) || service[0] == '#') {
            continue;
        }
        std::size_t slash = port_proto.find("/tcp");
        if (slash == std::string::npos) {
            continue;
        }
        int candidate = std::atoi(port_proto.substr(0, slash).c_str());
        // A failed connect means nothing listens on that port here.
        if (candidate > 10000 && !tcp_client(candidate).connected()) {
            name = service;
            port = candidate;
        }
    }
    if (port == 0) {
        E2E_SKIP_FOR_WANT_OF("no free service port above 10000 in /etc/services (netbase)");
    }
    agent_run agent;
    agent.add_engine_files("alpha");
    // The service name stands in the port field.
    agent.add_conf_line("alpha " + name + " alpha.exe");
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections..."));
    tcp_client client(port);
    EXPECT_TRUE(client.connected()) << name << " " << port;
}

TEST(publish, an_unknown_port_text_is_refused_with_a_line) {
    agent_run agent;
    agent.add_engine_files("alpha");
    agent.add_conf_line("alpha no-such-service-here alpha.exe");
    // This bare name gets an empty port and ".exe" as its program. It is launched, and then
    // refused at resolution.
    agent.add_conf_line("delta");
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_launch for engine(delta)"));
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_launch for engine(alpha)"));
    expect_in_order(agent, {"Engine (alpha) port (no-such-service-here) does not resolve.",
                            "<<< ERROR on engine socket: getaddrinfo() failed",
                            "<<< Engine (alpha) closing listening socket..."});
    // A bare name: no port, executable ".exe"; launched and refused the same way.
    expect_in_order(agent,
                    {" doesn't have exe", "Engine n(delta) p() exe(.exe) arg()",
                     "Launching new engine (delta)", "Engine (delta) port () does not resolve."});
    // Neither failure stops the server.
    EXPECT_TRUE(agent.running());
}

TEST(publish, no_configuration_file_the_server_idles_with_the_busy_flag_free) {
    agent_run agent;
    ASSERT_TRUE(up_with_management(agent));
    // The lock line shows the scan ran with no configuration file. The answered query then shows
    // nothing was left holding the busy flag.
    ASSERT_TRUE(agent.wait_log(">>> Client socket (0) acquired lock to scan/load engine..."));
    tcp_client manager(e2e::management_port);
    manager.send("query");
    EXPECT_TRUE(manager.read_until("<<<querydone\n\n", std::chrono::milliseconds(5000)));
    EXPECT_EQ(agent.count_log("ERROR"), 0) << agent.log();
    EXPECT_TRUE(agent.running());
}

TEST(publish, an_unread_client_connection_costs_the_listener_no_cpu) {
    agent_run agent;
    int port = e2e::free_port();
    // An engine that never reads its input: the client's bytes stay unread
    // in the socket once the pipe is full.
    agent.add_engine_files("sleepy", "/bin/sleep");
    // /bin/sleep with 20 as its argument never reads standard input. Whatever the server forwards
    // stays in the pipe.
    agent.add_conf_line("sleepy " + std::to_string(port) + " sleepy.exe 20");
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (sleepy) waiting for connections..."));
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(agent.wait_log("is launched"));
    // Fill the pipe and the socket buffers without blocking: the rest stays
    // unread in the server's socket.
    ASSERT_TRUE(agent.wait_log("Entered eng_i_req"));
    std::string bulk(64 * 1024, 'x');
    std::size_t accepted = 0;
    for (int round = 0; round < 200; ++round) {
        // MSG_DONTWAIT makes a full buffer end the loop instead of blocking. MSG_NOSIGNAL turns a
        // broken connection into an error return instead of SIGPIPE.
        ssize_t n = ::send(client.fd(), bulk.data(), bulk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        accepted += static_cast<std::size_t>(n);
    }
    // More than two 64 KiB chunks were accepted, so unread data is left waiting on the server's
    // side.
    ASSERT_GT(accepted, 128u * 1024u);
    ASSERT_TRUE(agent.wait_log("received UCI cmd"));
    double before = cpu_seconds(agent.pid());
    timespec two_seconds{2, 0};
    nanosleep(&two_seconds, nullptr);  // the measured interval itself
    double used = cpu_seconds(agent.pid()) - before;
    // 0.3 CPU seconds over 2 seconds is 15% of one processor. Retrying on the unread data in a
    // busy loop would go past it.
    EXPECT_LT(used, 0.3) << "CPU seconds used while idle with unread client data";
}

// An engine whose listener fails (the test build fails each after its first
// connection) is withdrawn with a line: the report no longer lists it, and
// the next scan publishes it again on its port.
TEST(publish, an_engine_whose_listener_fails_is_withdrawn_and_published_again) {
    agent_run agent;
    // In this build every listener fails after its first connection.
    agent.use_binary(e2e::failing_listener_agent_binary());
    int port = e2e::serve(agent, {{"alpha", ""}}).front();
    tcp_client first = e2e::served_client(port, "127.0.0.2");
    ASSERT_TRUE(agent.wait_log(
        "Engine (alpha) withdrawn: its listener failed; the next scan publishes it again\n"))
        << agent.log();
    // agentctl's query no longer lists alpha once it has been withdrawn.
    e2e::program_result_t query = e2e::run_program(e2e::agentctl_binary(), {"query"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out.find("alpha"), std::string::npos) << query.out;
    // The client already served goes on.
    first.send("isready\n");
    EXPECT_TRUE(first.read_until("readyok\n"));

    e2e::program_result_t scan = e2e::run_program(e2e::agentctl_binary(), {"scan"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    // The scan finds alpha no longer registered, so it republishes it without "exist!".
    EXPECT_EQ(agent.count_log("Engine (alpha) exist!"), 0);
    // Listening again: its console line a second time.
    ASSERT_TRUE(e2e::eventually([&] {
        const std::string console = agent.console();
        const std::string line = "Engine (alpha) waiting for connections";
        const std::size_t first_at = console.find(line);
        // A second "waiting for connections" line means a new listener is on the same port.
        return first_at != std::string::npos &&
               console.find(line, first_at + 1) != std::string::npos;
    })) << agent.log();
    tcp_client second = e2e::served_client(port, "127.0.0.3");
    EXPECT_TRUE(second.connected());
    EXPECT_TRUE(agent.running());
}

}  // namespace
