// Command lines and the characters that the command interpreter reads as
// syntax: a working directory whose name holds them still serves clients,
// and a configuration line that holds them is refused at the scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/agent_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::agent_run;
using e2e::tcp_client;

// The working directory's name holds "&", "^", "(", ")", blanks and "%";
// every name in the copy and engine lines stands in quotes, so the client
// is served, and the log shows the lines as run, "%" as it is.
TEST(command_syntax, a_working_directory_named_with_syntax_characters_serves_a_client) {
    agent_run agent("R&D (x) ^ 100%s%d ");
    const int port = e2e::free_port();
    agent.add_engine("alpha", port);
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections")) << agent.log();

    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    client.send("uci\n");
    EXPECT_TRUE(client.read_until("uciok\n")) << agent.log();
    client.send("isready\n");
    EXPECT_TRUE(client.read_until("readyok\n")) << agent.log();

    const std::string dir = agent.server_path("alpha") + agent_run::server_separator();
    EXPECT_NE(agent.log().find("copy instance (cd /d \"" + dir +
                               "\" && copy /Y \"alpha.exe\" \"ovi_127.0.0.1_alpha.exe\")\n"),
              std::string::npos)
        << agent.log();
    EXPECT_NE(agent.log().find(">>> (cd /d \"" + dir +
                               "\" && \"ovi_127.0.0.1_alpha.exe\" < "
                               "\"\\\\.\\pipe\\alpha_req_127.0.0.1\" > "
                               "\"\\\\.\\pipe\\alpha_rsp_127.0.0.1\") is launched\n"),
              std::string::npos)
        << agent.log();
    EXPECT_TRUE(fs::exists(agent.dir() + "/alpha/ovi_127.0.0.1_alpha.exe"));
}

// An argument token that would run a second command after the engine is
// refused with a line that names the engine and the character; the other
// lines are published; no second command ever runs.
TEST(command_syntax, a_configuration_line_with_syntax_characters_is_refused) {
    agent_run agent;
    const int refused_port = e2e::free_port();
    const int alpha_port = e2e::free_port();
    const int gamma_port = e2e::free_port();
    agent.add_engine_files("beta");
    agent.add_conf_line("beta " + std::to_string(refused_port) +
                        " beta.exe :&&:/usr/bin/touch:" + agent.dir() + "/CANARY");
    agent.add_engine("alpha", alpha_port);
    agent.add_engine_files("gamma");
    agent.add_conf_line("gam%PATH%ma " + std::to_string(gamma_port) + " gamma.exe");
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections")) << agent.log();
    ASSERT_TRUE(agent.wait_log("<<< Engine scan done")) << agent.log();

    EXPECT_EQ(agent.count_log("Engine (beta) refused: the character (&) in its arguments is "
                              "syntax to the command interpreter\n"),
              1)
        << agent.log();
    EXPECT_EQ(agent.count_log("Engine (gam%PATH%ma) refused: the character (%) in its name is "
                              "syntax to the command interpreter\n"),
              1)
        << agent.log();
    EXPECT_EQ(agent.count_log("Engine n(beta)"), 0);
    EXPECT_FALSE(tcp_client(refused_port).connected());
    EXPECT_FALSE(tcp_client(gamma_port).connected());

    // The published engine serves; the canary never appears.
    tcp_client client(alpha_port);
    ASSERT_TRUE(client.connected());
    client.send("uci\n");
    EXPECT_TRUE(client.read_until("uciok\n")) << agent.log();
    client.close();
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i")) << agent.log();
    EXPECT_FALSE(fs::exists(agent.dir() + "/CANARY"));
    EXPECT_FALSE(fs::exists(agent.dir() + "/beta/CANARY"));
}

}  // namespace
