// What only the Windows build can show: a local program that takes a
// client's pipe name first, or tries to bind the server's ports, gets
// nothing from the server. The hostile programs are Windows programs of
// tests/tools, run under Wine beside agent.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using namespace std::chrono_literals;

// Squatters hold the request pipe names of the clients of 127.0.0.2, .3 and
// .4: each of those logins fails at once with GLE=5 and its client is closed
// without a byte, a client of another address that comes right after them
// is served without waiting behind them, no squatter sees a connection, and
// once they have gone the next client from 127.0.0.2 is served.
TEST(windows_only, a_squatted_pipe_name_refuses_its_client_and_the_next_is_served) {
    E2E_WINDOWS_ONLY(
        "the Linux stand-in's pipes live inside the server process, so no other program can "
        "create one");
    agent_run agent;
    const int port = e2e::serve(agent, {{"alpha", ""}}).front();

    const std::vector<std::string> squatted = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<e2e::background_program>> squatters;
    for (const std::string& address : squatted) {
        const std::string pipe = "\\\\.\\pipe\\alpha_req_" + address;
        // Each gives up after 15 s and says whether anyone connected.
        squatters.push_back(std::make_unique<e2e::background_program>(
            e2e::windows_tool("pipe_squatter.exe"), std::vector<std::string>{pipe, "15"}));
        ASSERT_TRUE(squatters.back()->wait_output("holding " + pipe))
            << squatters.back()->output();
    }

    std::vector<tcp_client> refused;
    for (const std::string& address : squatted) {
        refused.emplace_back(port, address);
        ASSERT_TRUE(refused.back().connected());
        refused.back().send("uci\nsecret line\n");
    }
    // A login that waited for a taken name (it once tried for 3 s) would
    // hold this client up by 9 s; 3 s leaves a Wine login room.
    const auto start = std::chrono::steady_clock::now();
    tcp_client other(port, "127.0.0.5");
    other.send("isready\n");
    EXPECT_TRUE(other.read_until("readyok\n")) << agent.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms) << agent.log();
    for (std::size_t i = 0; i < squatted.size(); ++i) {
        EXPECT_TRUE(refused[i].wait_closed()) << agent.log();
        EXPECT_EQ(refused[i].received(), "");
        EXPECT_TRUE(agent.wait_log("CreateReqPipe (\\\\.\\pipe\\alpha_req_" + squatted[i] +
                                   ") failed, GLE=5.\n"))
            << agent.log();
        EXPECT_TRUE(agent.wait_log("<<< ERROR on login for Client (" + squatted[i] + ", "))
            << agent.log();
    }

    for (auto& squatter : squatters) {
        EXPECT_EQ(squatter->wait_exit(30s), 0) << squatter->output();
        EXPECT_NE(squatter->output().find("nobody connected"), std::string::npos)
            << squatter->output();
    }

    tcp_client served(port, "127.0.0.2");
    ASSERT_TRUE(served.connected());
    served.send("uci\nisready\n");
    EXPECT_TRUE(served.read_until("readyok\n")) << agent.log();
}

// Another program binds neither a published port nor 53350 while the
// server listens, on the loopback address or on all addresses, even with
// SO_REUSEADDR.
TEST(windows_only, no_other_program_binds_a_published_port_or_the_management_port) {
    E2E_WINDOWS_ONLY(
        "on Linux no socket binds a port that another listens on, SO_REUSEADDR or not; Windows "
        "allows it unless the listener holds the port exclusively");
    agent_run agent;
    const int port = e2e::serve(agent, {{"alpha", ""}}).front();
    ASSERT_TRUE(agent.has_management()) << agent.log();

    for (int taken : {port, 53350}) {
        const auto grab =
            e2e::run_program(e2e::windows_tool("port_grabber.exe"), {std::to_string(taken)}, 30s);
        EXPECT_EQ(grab.status, 0) << grab.out << grab.err;
        EXPECT_EQ(grab.out.find("TAKEN"), std::string::npos) << grab.out;
        for (const char* address : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
            EXPECT_NE(grab.out.find(std::string("bind ") + address + ":" + std::to_string(taken) +
                                    " refused"),
                      std::string::npos)
                << grab.out;
        }
    }
    // The server still serves on the port that was tried.
    tcp_client client(port);
    client.send("uci\n");
    EXPECT_TRUE(client.read_until("uciok\n")) << agent.log();
}

}  // namespace
