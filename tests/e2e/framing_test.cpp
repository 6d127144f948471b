// End-to-end tests of how a client's bytes become the engine's commands:
// a command split across TCP segments reaches the engine as one line, a
// client that never sends newlines still gets one per message, and a client
// that leaves small-write coalescing on is answered without waiting for a
// delayed acknowledgement. The engine is our scripted test engine, which
// records every byte it reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto short_wait = 5000ms;

void sleep_ms(long ms) {
    struct timespec step {
        ms / 1000, (ms % 1000) * 1000 * 1000
    };
    nanosleep(&step, nullptr);
}

// Each send its own segment.
void no_delay(const tcp_client& client) {
    int on = 1;
    setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

double elapsed_ms(clock_type::time_point since) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The server with our test engine "alpha" recording what it reads.
class framing : public ::testing::Test {
protected:
    void SetUp() override {
        record = agent.dir() + "/record.txt";
        port = e2e::free_port();
        agent.add_engine("alpha", port, "--raw-reads:--record=" + record);
        agent.start_and_wait();
        ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections")) << agent.log();
    }
    void TearDown() override { EXPECT_TRUE(agent.running()); }
    // Waits until the engine has read exactly want.
    bool engine_read(const std::string& want) {
        return e2e::eventually([&] { return e2e::read_file(record) == want; }, short_wait);
    }
    // A client whose first command ended with a newline.
    tcp_client line_client() {
        tcp_client client(port);
        EXPECT_TRUE(client.connected());
        client.send("isready\n");
        EXPECT_TRUE(client.read_until("readyok\n")) << client.received();
        client.clear();
        return client;
    }
    agent_run agent;
    std::string record;
    int port = 0;
};

TEST_F(framing, a_command_split_across_segments_reaches_the_engine_as_one_line) {
    tcp_client client = line_client();
    no_delay(client);
    std::string expected = "isready\n\n";
    ASSERT_TRUE(engine_read(expected));
    struct case_t {
        std::vector<std::string> pieces;
        long gap_ms;
        std::string arrives;
    };
    const case_t cases[] = {
        {{"position startpos moves e2e4", " e7e5\n"}, 100, "position startpos moves e2e4 e7e5\n\n"},
        {{"position startpos moves e2e4", " e7e5\n"}, 300, "position startpos moves e2e4 e7e5\n\n"},
        // The promised gap, with no time to spare.
        {{"position startpos moves e2e4", " e7e5\n"}, 500, "position startpos moves e2e4 e7e5\n\n"},
        {{"isready", "\n"}, 100, "isready\n\n"},
        {{"is", "rea", "dy\n"}, 20, "isready\n\n"},
        {{"ucinewgame\nisre", "ady\n"}, 200, "ucinewgame\n\nisready\n\n"},
        {{"isready\nisready\n"}, 0, "isready\nisready\n\n"},
    };
    for (const case_t& c : cases) {
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) {
                sleep_ms(c.gap_ms);
            }
            client.send(c.pieces[i]);
        }
        expected += c.arrives;
        ASSERT_TRUE(engine_read(expected)) << c.arrives << "\n" << e2e::read_file(record);
    }
    // Every isready was one command to the engine: it answered each.
    client.send("go\n");
    ASSERT_TRUE(client.read_until("bestmove"));
    EXPECT_EQ(count_of(client.received(), "readyok"), count_of(expected, "isready") - 1)
        << client.received();
    // Each command is logged once, whole.
    EXPECT_EQ(agent.count_log("received UCI cmd >> position startpos moves e2e4 e7e5\n\n"), 3);
    EXPECT_EQ(agent.count_log("received UCI cmd >> ucinewgame\n\n"), 1);
}

TEST_F(framing, commands_sent_one_byte_per_segment_arrive_as_lines) {
    tcp_client client = line_client();
    no_delay(client);
    const std::string commands = "ucinewgame\nposition startpos moves e2e4\ngo\n";
    for (char c : commands) {
        client.send(std::string(1, c));
        sleep_ms(2);
    }
    ASSERT_TRUE(client.read_until("bestmove"));
    // Pieces that queue up while the relay is busy come in one receive, and
    // each receive gets one added newline: the blank lines between the
    // commands depend on timing, the commands themselves must not.
    EXPECT_TRUE(e2e::eventually(
        [&] {
            std::string lines;
            std::istringstream in(e2e::read_file(record));
            for (std::string line; std::getline(in, line);) {
                if (!line.empty()) {
                    lines += line + "\n";
                }
            }
            return lines == "isready\nucinewgame\nposition startpos moves e2e4\ngo\n";
        },
        short_wait))
        << e2e::read_file(record);
    // At most one log line a command (fewer when receives joined them).
    EXPECT_LE(agent.count_log("received UCI cmd >> "), 4);
}

// A client that never ends a command with a newline: each message reaches
// the engine with one newline, after a short wait rather than the long one
// for the rest of a line.
TEST_F(framing, a_client_without_newlines_gets_one_newline_per_message) {
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    std::vector<double> waits;
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        const auto sent = clock_type::now();
        client.send("isready");
        ASSERT_TRUE(client.read_until("readyok\n")) << client.received();
        waits.push_back(elapsed_ms(sent));
        client.clear();
        expected += "isready\n";
        ASSERT_TRUE(engine_read(expected)) << e2e::read_file(record);
    }
    // 165 ms: three times the 50 ms wait for a message, a third of the
    // 500 ms wait for the rest of a line.
    EXPECT_LT(median(waits), 165.0);
    // The log line follows the write to the engine.
    EXPECT_TRUE(agent.wait_log("received UCI cmd >> isready\n", 5, short_wait));
    EXPECT_EQ(agent.count_log("received UCI cmd >> isready\n"), 5);
}

// A client without newlines whose message is longer than one receive (a
// position of 200 plies): the pause after it ends it as it ends a short one,
// and the messages after it still get their newline.
TEST_F(framing, a_client_without_newlines_after_a_long_message_still_gets_newlines) {
    tcp_client client(port);
    ASSERT_TRUE(client.connected());
    std::string position = "position startpos moves";
    while (position.size() < 1500) {
        position += " g1f3 g8f6 f3g1 f6g8";
    }
    client.send(position);
    ASSERT_TRUE(engine_read(position + "\n")) << e2e::read_file(record).size();
    for (int i = 0; i < 3; ++i) {
        client.send("isready");
        ASSERT_TRUE(client.read_until("readyok\n")) << i;
        client.clear();
    }
    EXPECT_TRUE(engine_read(position + "\nisready\nisready\nisready\n"))
        << e2e::read_file(record).substr(position.size());
}

// A script that sends its last command without a newline and ends its
// sending side: the command still reaches the engine, and its answer the
// client.
TEST_F(framing, a_held_command_is_forwarded_when_the_client_ends_its_input) {
    tcp_client client = line_client();
    client.send("isready");
    shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.read_until("readyok\n")) << client.received();
    EXPECT_TRUE(engine_read("isready\n\nisready\n")) << e2e::read_file(record);
}

// A client that leaves small-write coalescing on sends "go" only once
// "position" is acknowledged: with delayed acknowledgements each exchange
// would take 40 ms. The bound only tells that apart, with a factor of three;
// how fast the exchange is belongs to the benchmark (bench/run.sh).
TEST_F(framing, a_client_with_write_coalescing_is_answered_at_once) {
    tcp_client client = line_client();
    int on = 0;
    socklen_t length = sizeof(on);
    getsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &length);
    ASSERT_EQ(on, 0);
    std::vector<double> times;
    for (int i = 0; i < 30; ++i) {
        const auto sent = clock_type::now();
        client.send("position startpos moves e2e4 e7e5\n");
        client.send("go wtime 1000 btime 1000 winc 100 binc 100\n");
        ASSERT_TRUE(client.read_until("bestmove e2e4\n")) << client.received();
        times.push_back(elapsed_ms(sent));
        client.clear();
    }
    EXPECT_LT(median(times), 13.0);
}

}  // namespace
