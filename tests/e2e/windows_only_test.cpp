// What only the Windows build can show: a local program that takes a
// client's pipe name first, or tries to bind the server's ports, gets
// nothing from the server. The hostile programs are Windows programs of
// tests/tools, run under Wine beside agent.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using namespace std::chrono_literals;

// The squatter holds the request pipe name of 127.0.0.2's client: that
// client's login fails at once with GLE=5 and it is closed without a byte,
// a client from another address is served meanwhile without waiting, the
// squatter never sees a connection, and once it has gone the next client
// from the address is served.
TEST(windows_only, a_squatted_pipe_name_refuses_its_client_and_the_next_is_served) {
    E2E_WINDOWS_ONLY(
        "the Linux stand-in's pipes live inside the server process, so no other program can "
        "create one");
    agent_run agent;
    const int port = e2e::serve(agent, {{"alpha", ""}}).front();

    const std::string pipe = "\\\\.\\pipe\\alpha_req_127.0.0.2";
    // It gives up after 10 s and says whether anyone connected.
    e2e::background_program squatter(e2e::windows_tool("pipe_squatter.exe"), {pipe, "10"});
    ASSERT_TRUE(squatter.wait_output("holding " + pipe)) << squatter.output();

    tcp_client refused(port, "127.0.0.2");
    ASSERT_TRUE(refused.connected());
    refused.send("uci\nsecret line\n");
    const auto start = std::chrono::steady_clock::now();
    tcp_client other(port, "127.0.0.3");
    other.send("isready\n");
    EXPECT_TRUE(other.read_until("readyok\n")) << agent.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << agent.log();
    EXPECT_TRUE(refused.wait_closed()) << agent.log();
    EXPECT_EQ(refused.received(), "");
    EXPECT_TRUE(agent.wait_log("CreateReqPipe (" + pipe + ") failed, GLE=5.\n")) << agent.log();
    EXPECT_TRUE(agent.wait_log("<<< ERROR on login for Client (127.0.0.2, ")) << agent.log();

    EXPECT_EQ(squatter.wait_exit(30s), 0) << squatter.output();
    EXPECT_NE(squatter.output().find("nobody connected"), std::string::npos)
        << squatter.output();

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
