// End-to-end tests with a real engine: Debian's Stockfish published through
// the server and played from loopback clients, as a chess GUI would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
namespace fs = std::filesystem;

const char stockfish_path[] = "/usr/games/stockfish";

// Publishes Stockfish as the engine "stockfish"; its port.
int serve_stockfish(agent_run& agent) {
    int port = e2e::free_port();
    agent.add_engine_files("stockfish", stockfish_path);
    agent.add_conf_line("stockfish " + std::to_string(port) + " stockfish.exe");
    agent.start_and_wait();
    EXPECT_TRUE(agent.wait_console("Engine (stockfish) waiting for connections"));
    return port;
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The UCI handshake: the identification names the server the client reached.
void handshake(tcp_client& client, const std::string& server_ip) {
    client.send("uci\n");
    ASSERT_TRUE(client.read_until("uciok\n")) << client.received();
    EXPECT_NE(client.received().find("id name QAV_X64WIN_" + server_ip + "_stockfish##Stockfish "),
              std::string::npos)
        << client.received();
    EXPECT_EQ(count_of(client.received(), "id name "), 1) << client.received();
    EXPECT_EQ(count_of(client.received(), "uciok\n"), 1) << client.received();
    client.send("isready\n");
    ASSERT_TRUE(client.read_until("readyok\n")) << client.received();
}

void start_search(tcp_client& client) {
    client.clear();
    client.send("ucinewgame\nposition startpos moves e2e4 e7e5\ngo depth 8\n");
}

// A whole move line: "bestmove e2e4", perhaps a promotion and a ponder move.
bool is_move_line(const std::string& line) {
    const std::string head = "bestmove ";
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 4) {
        return false;
    }
    const std::string move = line.substr(head.size(), line.find(' ', head.size()) - head.size());
    auto square = [&](std::size_t at) {
        return move[at] >= 'a' && move[at] <= 'h' && move[at + 1] >= '1' && move[at + 1] <= '8';
    };
    return (move.size() == 4 || move.size() == 5) && square(0) && square(2);
}

// The received line that begins with "bestmove ", once it is whole.
std::string move_line(const std::string& received) {
    const std::string text = "\n" + received;
    std::size_t at = text.find("\nbestmove ");
    std::size_t end = at == std::string::npos ? at : text.find('\n', at + 1);
    return end == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
}

void expect_best_move(tcp_client& client) {
    ASSERT_TRUE(e2e::read_until_done(client, [](const std::string& received) {
        return !move_line(received).empty();
    })) << client.received();
    EXPECT_TRUE(is_move_line(move_line(client.received()))) << client.received();
    EXPECT_EQ(count_of(client.received(), "bestmove "), 1);
}

// Each test's server; after the test it must still run.
class stockfish : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(stockfish_path)) {
            E2E_SKIP_FOR_WANT_OF(std::string("no ") + stockfish_path +
                                 " (Debian's stockfish package)");
        }
    }
    void TearDown() override {
        if (agent.pid() > 0) {
            EXPECT_TRUE(agent.running());
        }
    }
    agent_run agent;
};

TEST_F(stockfish, plays_through_the_server_and_quit_closes_the_connection) {
    int port = serve_stockfish(agent);
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    handshake(client, "127.0.0.1");
    start_search(client);
    expect_best_move(client);
    client.send("quit\n");
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(agent.wait_log(") is ended, rval=0\n"));
}

TEST_F(stockfish, two_clients_at_once_get_their_own_engines) {
    int port = serve_stockfish(agent);
    // b reaches another server address: its identification differs from a's,
    // and each sees exactly its own.
    tcp_client a(port, "127.0.0.2");
    tcp_client b(port, "127.0.0.3", "127.1.1.1");
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    handshake(a, "127.0.0.1");
    handshake(b, "127.1.1.1");
    for (const char* file : {"ovi_127.0.0.2_stockfish.exe", "ovi_127.0.0.3_stockfish.exe"}) {
        EXPECT_TRUE(fs::exists(agent.dir() + "/stockfish/" + file)) << file;
    }
    start_search(a);
    start_search(b);
    // A second client from a's address while a plays gets an engine of its
    // own, and a goes on.
    tcp_client again(port, "127.0.0.2");
    ASSERT_TRUE(again.connected());
    handshake(again, "127.0.0.1");
    EXPECT_TRUE(fs::exists(agent.dir() + "/stockfish/ovi_127.0.0.2~2_stockfish.exe"));
    expect_best_move(a);
    expect_best_move(b);
    for (tcp_client* client : {&a, &b, &again}) {
        client->send("quit\n");
        EXPECT_TRUE(client->wait_closed());
    }
    EXPECT_TRUE(agent.wait_log(") is ended, rval=0\n", 3));
    EXPECT_EQ(agent.count_log(") is launched\n"), 3);
}


// Without a policy file: the two ways Stockfish writes a file of the
// client's choosing, pointed at the server's own files, write nothing.
TEST_F(stockfish, debug_log_file_and_export_net_write_nothing_without_configuration) {
    agent.remove_policy();
    int port = serve_stockfish(agent);
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    handshake(client, "127.0.0.1");
    const std::string conf = e2e::read_file(agent.dir() + "/orvane_agent.conf");
    client.clear();
    client.send("setoption name Debug Log File value " + agent.server_path("OrvaneAgentErr.log") +
                "\nsetoption name debug log file value written.txt\nexport_net " +
                agent.server_path("orvane_agent.conf") + "\nexport_net exported.nnue\n");
    start_search(client);
    expect_best_move(client);
    EXPECT_EQ(count_of(client.received(), "info string Agent Server: option \"Debug Log File\" not passed"),
              2)
        << client.received();
    EXPECT_EQ(count_of(client.received(), "info string Agent Server: command \"export_net\" not passed"),
              2);
    client.send("quit\n");
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(agent.wait_log(") is ended, rval=0\n"));
    // Stockfish's debug log marks each line it reads ">> " and writes "<< ".
    EXPECT_EQ(agent.log().find("\n<< "), std::string::npos);
    EXPECT_EQ(agent.log().find("\n>> "), std::string::npos);
    EXPECT_EQ(e2e::read_file(agent.dir() + "/orvane_agent.conf"), conf);
    for (const char* file : {"written.txt", "exported.nnue"}) {
        EXPECT_FALSE(fs::exists(agent.dir() + "/stockfish/" + file)) << file;
        EXPECT_FALSE(fs::exists(agent.dir() + "/" + file)) << file;
    }
}

// Without a policy file three clients asking 64 threads hold at most the
// machine's processors, each engine keeping at least its one thread.
TEST_F(stockfish, three_clients_asking_64_threads_hold_at_most_the_machines_cpus) {
    agent.remove_policy();
    int port = serve_stockfish(agent);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<tcp_client> clients;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        clients.emplace_back(port, source);
        ASSERT_TRUE(clients.back().connected());
        clients.back().send("uci\n");
        ASSERT_TRUE(clients.back().read_until("uciok\n"));
        EXPECT_NE(clients.back().received().find("option name Threads type spin default 1 min 1 max " +
                                                 std::to_string(cpus) + "\n"),
                  std::string::npos)
            << clients.back().received();
    }
    long total = 0;
    for (tcp_client& client : clients) {
        client.clear();
        client.send("setoption name Threads value 64\nisready\n");
        ASSERT_TRUE(client.read_until("readyok\n"));
        // The value the engine got is the one the log shows forwarded.
    }
    const std::string head = "received UCI cmd >> setoption name Threads value ";
    for (const std::string& line : agent.messages()) {
        const std::size_t at = line.find(head);
        if (at != std::string::npos) {
            total += std::stol(line.substr(at + head.size()));
        }
    }
    EXPECT_GT(total, 0);
    EXPECT_LE(total, std::max(cpus, 3L)) << agent.log();
}

}  // namespace
