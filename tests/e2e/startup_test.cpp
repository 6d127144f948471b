#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using namespace std::chrono_literals;

TEST(startup, start_lines_come_first_with_the_prefix) {
    agent_run agent;
    agent.start_and_wait({"--ignored", "arguments"});
    std::vector<std::string> messages = agent.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], ">>>>>>>>>>");
    EXPECT_EQ(messages[1], ">>>>>>>>>> Server started ver=v2.2006.002");
    EXPECT_EQ(messages[2], "total engine table size = 2760960");
    std::regex prefix(R"(^\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2} Agent Server\[[^\]]*\] >>>>>>>>>>)");
    EXPECT_TRUE(std::regex_search(agent.log(), prefix));
    // Every line ends as the platform's text files do: CRLF on Windows.
    const std::string raw = agent.raw_log();
    const std::string line_end = e2e::line_end();
    std::size_t lines = 0;
    for (std::size_t at = raw.find('\n'); at != std::string::npos; at = raw.find('\n', at + 1)) {
        ++lines;
        EXPECT_EQ(raw.compare(at + 1 - line_end.size(), line_end.size(), line_end), 0)
            << "line " << lines;
    }
    EXPECT_GE(lines, 3u);
    EXPECT_EQ(agent.stop(SIGINT), e2e::interrupt_status);
}

TEST(startup, each_stop_signal_ends_with_its_number) {
    // A Windows program gets only Ctrl-C from outside: Wine ends it outright
    // on SIGTERM, and SIGABRT is raised only from within.
    const std::vector<int> signals =
        e2e::on_windows() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM, SIGABRT};
    for (int signal_number : signals) {
        agent_run agent;
        agent.start_and_wait();
        EXPECT_EQ(agent.stop(signal_number), signal_number);
        // Listeners that see the stop flag before the process is gone may
        // still add their closing lines; the two lines come in this order.
        std::vector<std::string> messages = agent.messages();
        const std::string terminated =
            "<<<<<<<<<< Server terminated with sig(" + std::to_string(signal_number) + ").";
        auto line = std::find(messages.begin(), messages.end(), terminated);
        ASSERT_NE(line, messages.end()) << agent.log();
        EXPECT_NE(std::find(line + 1, messages.end(), "<<<<<<<<<<"), messages.end());
    }
}

TEST(startup, a_blocked_log_holds_up_neither_the_client_nor_the_stop) {
    agent_run agent;
    const int port = e2e::free_port();
    agent.add_engine("alpha", port);
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections..."));
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    client.send("uci\n");
    ASSERT_TRUE(client.read_until("uciok"));
    ASSERT_TRUE(agent.wait_log("received UCI cmd >> uci\n"));
    // The log becomes a FIFO that nobody reads: opening it for writing
    // blocks, as a write to a hung file system would. From here the test
    // must not read the log itself.
    const std::string log_path = agent.dir() + "/OrvaneAgentErr.log";
    ASSERT_EQ(std::rename(log_path.c_str(), (log_path + ".old").c_str()), 0);
    ASSERT_EQ(mkfifo(log_path.c_str(), 0644), 0);
    for (int i = 0; i < 3; ++i) {
        client.clear();
        client.send("isready\n");
        EXPECT_TRUE(client.read_until("readyok", 3s)) << "command " << i;
    }
    // The stop gives a blocked log 1 s: it ends within three times that.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.stop(SIGTERM), SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(startup, a_log_blocked_from_the_start_does_not_keep_a_signal_from_stopping_the_server) {
    agent_run agent;
    ASSERT_EQ(mkfifo((agent.dir() + "/OrvaneAgentErr.log").c_str(), 0644), 0);
    agent.start();
    // The first line blocks at once; the signal may come while it does.
    EXPECT_TRUE(e2e::eventually([&] { return e2e::count_threads(agent.pid()) >= 3; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.stop(SIGTERM), SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
