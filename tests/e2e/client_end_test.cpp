// End-to-end tests of clients that share an address and of engines that do
// not end: concurrent clients from one address each get an engine, pipes and
// instance copy of their own; one address reconnecting does not hold up the
// others; an engine that goes on after its client left is ended, none
// outlives the server, and a client that reads nothing is cut off. Engine
// processes are found by their working directory, the engine's folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using e2e::big_pattern;
using e2e::id_prefix;
using e2e::serve;
using e2e::served_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The processes whose working directory is dir, and their executables.
struct process_t {
    pid_t pid;
    std::string exe;
};
std::vector<process_t> processes_in(const std::string& dir) {
    std::vector<process_t> found;
    const fs::path want = fs::canonical(dir);
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        fs::path cwd = fs::read_symlink(entry.path() / "cwd", ignored);
        if (ignored || cwd != want) {
            continue;
        }
        fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
        found.push_back({static_cast<pid_t>(std::stol(name)), exe.filename().string()});
    }
    return found;
}

const std::string uci_answer =
    "Alpha 3.1\nid author A. Writer\noption name Ponder type check default false\nuciok\n";

class client_end : public ::testing::Test {
protected:
    agent_run agent;
};

TEST_F(client_end, three_clients_from_one_address_each_get_an_engine_of_their_own) {
    int port = serve(agent, {{"alpha", "--big=30000:--write=block"}}).front();
    // All from 127.0.0.1, each to its own server address, so that a byte of
    // another's stream would show in the rewrite.
    const std::vector<std::string> server_ips = {"127.0.0.1", "127.1.1.1", "127.2.2.2"};
    std::vector<tcp_client> clients;
    for (const std::string& server_ip : server_ips) {
        clients.push_back(served_client(port, "127.0.0.1", server_ip));
    }
    for (tcp_client& client : clients) {
        client.send("uci\nbig\nisready\n");
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i].read_until("readyok\n")) << i;
        EXPECT_TRUE(clients[i].received() == id_prefix(server_ips[i], "alpha") + uci_answer +
                                                 big_pattern(30000) + "bigdone\nreadyok\n")
            << i << ": " << clients[i].received().substr(0, 200);
    }

    // The first keeps the plain names; the others show the address too.
    const std::string names[] = {"127.0.0.1", "127.0.0.1~2", "127.0.0.1~3"};
    std::vector<std::string> copies;
    for (const std::string& name : names) {
        EXPECT_EQ(agent.count_log("Creating request pipe (\\\\.\\pipe\\alpha_req_" + name + ")\n"),
                  1)
            << name;
        EXPECT_EQ(agent.count_log("Creating response pipe, pipe_name=(\\\\.\\pipe\\alpha_rsp_" +
                                  name + ")\n"),
                  1)
            << name;
        copies.push_back("ovi_" + name + "_alpha.exe");
        EXPECT_TRUE(fs::exists(agent.dir() + "/alpha/" + copies.back())) << name;
    }
    // Three engine processes, each running its own copy. Only Linux shows
    // them by name in /proc: under Wine every process is the Wine loader.
    if (!e2e::on_windows()) {
        std::vector<std::string> running;
        for (const process_t& process : processes_in(agent.dir() + "/alpha")) {
            running.push_back(process.exe);
        }
        std::sort(running.begin(), running.end());
        EXPECT_EQ(running, copies);
    }

    e2e::program_result_t query = e2e::run_program(e2e::agentctl_binary(), {"query"});
    ASSERT_EQ(query.status, 0) << query.err;
    for (const std::string& copy : copies) {
        EXPECT_NE(query.out.find("Client IP[127.0.0.1]"), std::string::npos) << query.out;
        EXPECT_NE(query.out.find("Engine Instance(" + copy + ")"), std::string::npos) << query.out;
    }
    EXPECT_EQ(agent.count_log("refused by engine"), 0);
}

TEST_F(client_end, one_address_reconnecting_does_not_hold_up_another) {
    // Each engine goes on for 9 s after its input ends (within the server's
    // 10 s), and the looping address keeps its last client until the next
    // one is served: it always has a client connected and engines ending. A
    // login held up behind an ending engine would wait for it, up to 9 s.
    int port = serve(agent, {{"alpha", "--ignore-eof:--ignore-eof-ms=9000"}}).front();
    std::atomic<bool> stop{false};
    std::atomic<int> served_loops{0};
    std::thread looping([&] {
        const auto end = clock_type::now() + 60s;
        tcp_client connected;
        while (!stop && clock_type::now() < end) {
            tcp_client client(port, "127.0.0.2");
            client.send("isready\n");
            if (client.read_until("readyok\n", 5000ms)) {
                ++served_loops;
                connected = std::move(client);  // the one before leaves now
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    std::vector<long> waits;
    std::vector<int> loops_at_probe;
    std::vector<tcp_client> kept;
    for (int probe = 0; probe < 8; ++probe) {
        std::this_thread::sleep_for(1500ms);
        loops_at_probe.push_back(served_loops.load());
        const auto start = clock_type::now();
        tcp_client client(port, "127.0.0." + std::to_string(10 + probe));
        client.send("isready\n");
        bool served = client.read_until("readyok\n", 5000ms);
        waits.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
                .count()));
        EXPECT_TRUE(served) << probe;
        kept.push_back(std::move(client));
    }
    stop = true;
    looping.join();
    // The address was served again between each two probes: it reconnected
    // all along, not just at the start.
    for (std::size_t i = 1; i < loops_at_probe.size(); ++i) {
        EXPECT_GT(loops_at_probe[i], loops_at_probe[i - 1]) << "before probe " << i;
    }
    // 3 s: a third of the 9 s a held-up login would wait.
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_LT(waits[i], 3000) << "probe " << i;
    }
}

TEST_F(client_end, an_engine_that_goes_on_after_its_client_left_is_ended) {
    struct case_t {
        std::string engine;
        std::string args;
        std::string rval;  // how it ended
    };
    // Linux asks with SIGTERM, then SIGKILL; Windows terminates the engine's
    // job, and its end status is 1.
    const bool windows = e2e::on_windows();
    const case_t cases[] = {
        {"lingers", "--ignore-eof:--ignore-eof-ms=60000", windows ? "1" : "-15"},
        {"hangs", "--ignore-eof:--ignore-eof-ms=60000:--ignore-term", windows ? "1" : "-9"},
    };
    std::vector<int> ports =
        serve(agent, {{cases[0].engine, cases[0].args}, {cases[1].engine, cases[1].args}});
    std::vector<tcp_client> clients;
    for (int port : ports) {
        clients.push_back(served_client(port, "127.0.0.2"));
    }
    // Linux shows the engine processes in /proc by their working directory;
    // under Wine every process is the Wine loader, and the runner's end line
    // (written once the engine's process has ended) tells when it is gone.
    const auto end_line = [](const case_t& c) {
        return "pipe\\" + c.engine + "_rsp_127.0.0.2\") is ended, rval=";
    };
    const auto still_runs = [&](const case_t& c) {
        return windows ? agent.count_log(end_line(c)) == 0
                       : !processes_in(agent.dir() + "/" + c.engine).empty();
    };
    if (!windows) {
        for (const case_t& c : cases) {
            ASSERT_EQ(processes_in(agent.dir() + "/" + c.engine).size(), 1u) << c.engine;
        }
    }
    const auto left = clock_type::now();
    for (tcp_client& client : clients) {
        client.close();
    }
    // When each engine's process is gone: designed 10 s after its input
    // ended, 12 s for one that ignores SIGTERM; waited for three times that.
    std::vector<clock_type::duration> gone(std::size(cases), clock_type::duration::zero());
    e2e::eventually(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                if (gone[i] == clock_type::duration::zero()) {
                    if (!still_runs(cases[i])) {
                        gone[i] = clock_type::now() - left;
                    } else {
                        all = false;
                    }
                }
            }
            return all;
        },
        36000ms);
    // Ended by the server, not by itself (it would exit with 0 after 60 s):
    // the end line's status is the signal (Linux) or the job's end (Windows).
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        EXPECT_NE(gone[i], clock_type::duration::zero()) << c.engine << " still runs";
        EXPECT_GT(gone[i], 9s) << c.engine;
        EXPECT_TRUE(agent.wait_log(end_line(c) + c.rval + "\n")) << c.engine << "\n"
                                                                 << agent.log();
    }
    EXPECT_EQ(agent.count_log(") via (lingers, 127.0.0.1) still runs 10 s after its input "
                              "ended: ending it\n"),
              1);
    EXPECT_EQ(agent.count_log(") via (hangs, 127.0.0.1) still runs 10 s after its input ended: "
                              "ending it\n"),
              1);
    EXPECT_TRUE(agent.running());
}

TEST_F(client_end, an_engine_that_reads_nothing_is_ended_after_its_client_left) {
    int port = serve(agent, {{"alpha", "--no-read:--ignore-eof-ms=60000"}}).front();
    const bool windows = e2e::on_windows();
    const std::string end_line = "pipe\\alpha_rsp_127.0.0.2\") is ended, rval=";
    const auto still_runs = [&] {
        return windows ? agent.count_log(end_line) == 0
                       : !processes_in(agent.dir() + "/alpha").empty();
    };
    clock_type::time_point left;
    {
        tcp_client client(port, "127.0.0.2");
        ASSERT_TRUE(agent.wait_log(") is launched\n"));
        // A GUI that keeps sending: far more than the engine's input holds.
        // What the connection cannot take stays unsent when the client goes.
        timeval limit{2, 0};
        setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        std::string commands;
        while (commands.size() < 400000) {
            commands += "stop\nisready\nposition startpos moves e2e4 e7e5 g1f3\n";
        }
        client.send(commands);
        left = clock_type::now();
    }
    ASSERT_TRUE(still_runs());
    // Designed to end 10 s after its client left; waited for three times
    // that. The end line's status shows that the server ended it.
    clock_type::duration gone{};
    EXPECT_TRUE(e2e::eventually(
        [&] {
            gone = clock_type::now() - left;
            return !still_runs();
        },
        30000ms))
        << agent.log();
    EXPECT_GT(gone, 9s);
    EXPECT_TRUE(agent.wait_log(end_line + (windows ? "1" : "-15") + "\n")) << agent.log();
    // Its slot and its names are free again: the next client of the address
    // takes the plain names, and the report lists no client.
    EXPECT_TRUE(e2e::eventually([&] {
        e2e::program_result_t query = e2e::run_program(e2e::agentctl_binary(), {"query"});
        return query.status == 0 && query.out.find("Client IP[") == std::string::npos;
    })) << agent.log();
    tcp_client next(port, "127.0.0.2");
    EXPECT_TRUE(agent.wait_log("Creating request pipe (\\\\.\\pipe\\alpha_req_127.0.0.2)\n", 2))
        << agent.log();
    EXPECT_EQ(agent.count_log("alpha_req_127.0.0.2~"), 0);
}

TEST_F(client_end, a_reconnect_loop_never_runs_more_than_64_engines_of_an_entry) {
    E2E_LINUX_ONLY("64 engines at once are 64 Wine processes: too heavy for the Wine stage");
    // Each engine goes on after its input ends, until the 10 s rule ends it.
    int port = serve(agent, {{"alpha", "--ignore-eof:--ignore-eof-ms=60000"}}).front();
    std::atomic<bool> stop{false};
    std::atomic<int> loops{0};
    std::thread looping([&] {
        const auto end = clock_type::now() + 10s;
        while (!stop && clock_type::now() < end) {
            tcp_client client(port, "127.0.0.2");
            client.send("go infinite\n");
            ++loops;
        }
    });
    std::size_t most = 0;
    const auto end = clock_type::now() + 10500ms;
    while (clock_type::now() < end) {
        most = std::max(most, processes_in(agent.dir() + "/alpha").size());
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    looping.join();
    EXPECT_GT(loops.load(), 64);
    EXPECT_LE(most, 64u);
    EXPECT_GT(most, 32u);
    EXPECT_GT(agent.count_log(") refused by engine (alpha)\n"), 0);
    EXPECT_TRUE(agent.running());
}

TEST_F(client_end, no_engine_outlives_the_server_killed_outright) {
    int port =
        serve(agent, {{"alpha", "--ignore-eof:--ignore-eof-ms=60000:--ignore-term"}}).front();
    std::vector<tcp_client> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(served_client(port, "127.0.0." + std::to_string(2 + i)));
    }
    // One of them has left, its engine still going on.
    clients.back().close();
    ASSERT_TRUE(agent.wait_log("Closing ("));
    ASSERT_EQ(processes_in(agent.dir() + "/alpha").size(), 3u);
    EXPECT_EQ(agent.stop(SIGKILL), -SIGKILL);
    EXPECT_TRUE(
        e2e::eventually([&] { return processes_in(agent.dir() + "/alpha").empty(); }, 3000ms))
        << processes_in(agent.dir() + "/alpha").size() << " engines left";
}

TEST_F(client_end, no_process_of_a_wrapped_engine_outlives_the_server_killed_outright) {
    E2E_LINUX_ONLY("processes are found in /proc; Windows holds them in the kill-on-close job");
    int port =
        serve(agent, {{"alpha", "--ignore-eof:--ignore-eof-ms=60000:--ignore-term"}}).front();
    // The engine runs through a script that does not exec it: the engine is
    // the script's child, with no parent-death signal of its own.
    const std::string folder = agent.dir() + "/alpha";
    fs::copy_file(folder + "/alpha.exe", folder + "/engine.bin");
    {
        std::ofstream script(folder + "/alpha.exe", std::ios::trunc);
        script << "#!/bin/sh\n./engine.bin \"$@\"\nexit $?\n";
    }
    fs::permissions(folder + "/alpha.exe", fs::perms::owner_all);
    std::vector<tcp_client> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(served_client(port, "127.0.0." + std::to_string(2 + i)));
    }
    // One of them has left, its engine still going on.
    clients.back().close();
    ASSERT_TRUE(agent.wait_log("Closing ("));
    ASSERT_EQ(processes_in(folder).size(), 4u);
    EXPECT_EQ(agent.stop(SIGKILL), -SIGKILL);
    EXPECT_TRUE(e2e::eventually([&] { return processes_in(folder).empty(); }, 3000ms))
        << processes_in(folder).size() << " processes left";
    for (const process_t& process : processes_in(folder)) {
        kill(process.pid, SIGKILL);
    }
}

TEST_F(client_end, a_client_that_takes_no_output_is_cut_off_after_the_stall_limit) {
    // The server's limit is 60 s; this test build of it has 3 s, and its
    // line still names the server's limit.
    agent.use_binary(e2e::short_stall_agent_binary());
    const long big = 20000000;
    int port = serve(agent, {{"alpha", "--big=" + std::to_string(big)}}).front();
    tcp_client client = served_client(port, "127.0.0.2");
    // The engine writes far more than the connection holds, and the client
    // reads none of it.
    client.send("big\n");
    const auto start = clock_type::now();
    ASSERT_TRUE(agent.wait_log(
        ") (alpha, 127.0.0.1) took none of its engine's output for 60 s: cut off\n", 1, 15000ms))
        << agent.log();
    EXPECT_GT(clock_type::now() - start, 2900ms);
    // The client's end: its slot is free and its engine gone (it ends at
    // the end of its input here).
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i_req from client(127.0.0.2, "));
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i from client(127.0.0.2, "));
    EXPECT_TRUE(processes_in(agent.dir() + "/alpha").empty());
    // What was queued still reaches the client, then the end; not all of it.
    EXPECT_TRUE(client.wait_closed(10000ms));
    EXPECT_LT(client.received().size(), static_cast<std::size_t>(big));
    // The engine's port goes on serving.
    tcp_client next = served_client(port, "127.0.0.3");
    EXPECT_TRUE(agent.running());
}

}  // namespace
