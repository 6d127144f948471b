// End-to-end cases of the operator's control: what a client may send its
// engine without any configuration, the shared budgets, and the policy
// file's directives, also as a scan reloads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::engine_spec_t;
using e2e::tcp_client;

// The agent's management listener sits on this fixed port. The management tests connect to it
// directly instead of asking the harness for a port.
constexpr int management_port = 53350;

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text) {
    // std::getline splits only on '\n', so a line sent as "...\r\n" keeps its '\r'. A last line
    // with no newline is still returned, and an empty text gives no lines.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The match is on whole lines, so the text inside a longer line does not count. A trailing '\r' is
// allowed, so CR LF output matches as well.
bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& each : lines_of(text)) {
        if (each == line || each == line + "\r") {
            return true;
        }
    }
    return false;
}

// The values of the "setoption name <name> value N" lines that reached the
// engines, as their record shows them.
std::vector<long> set_values(const std::string& record, const std::string& name) {
    std::vector<long> values;
    // The head ends in " value ", so a name that is the start of another name does not match. For
    // example, "Thread" does not match a "Threads" line. The comparison is case-sensitive.
    const std::string head = "setoption name " + name + " value ";
    for (const std::string& line : lines_of(record)) {
        if (line.compare(0, head.size(), head) == 0) {
            // std::stol throws on a value that is not numeric. That would end the test with an
            // exception, not with a failed check.
            values.push_back(std::stol(line.substr(head.size())));
        }
    }
    return values;
}

// The "max" of an option's declaration as the client received it.
long shown_max(const std::string& received, const std::string& name) {
    for (const std::string& line : lines_of(received)) {
        // The compared length is 12 characters for "option name ", plus the name, plus one space.
        // For "MultiPV" that is 20 characters against "option name MultiPV ". The space keeps a
        // longer name with the same start from matching.
        if (line.compare(0, 12 + name.size() + 1, "option name " + name + " ") == 0) {
            // The value starts 5 characters past the last " max ". For example, "...min 1 max 3"
            // gives 3. std::stol stops at the first character that is not a digit.
            return std::stol(line.substr(line.rfind(" max ") + 5));
        }
    }
    // -1 stands for an option the client was never shown.
    return -1;
}

long machine_cpus() {
    // This counts the processors online now. sysconf returns -1 if it cannot tell.
    return sysconf(_SC_NPROCESSORS_ONLN);
}

// Each test gets its own agent_run, built before the test body runs and destroyed after it.
class policy : public ::testing::Test {
protected:
    agent_run agent;
    // The file is read fresh on each call, so a test sees whatever the engine has written so far.
    std::string record() { return e2e::read_file(agent.dir() + "/record.txt"); }
    // The engine records a line once it has read it, after its answer.
    bool record_is(const std::string& text) {
        // The client can see an answer before the engine has written the line that caused it. So
        // this polls for up to 5 seconds until the whole file equals text exactly.
        return e2e::eventually([&] { return record() == text; }, std::chrono::seconds(5));
    }
    // The test engine with every kind of option, recording its input.
    engine_spec_t scripted(const std::string& name, const std::string& more = "") {
        // The caller's extra options must begin with ':'. For example, ":--pieces=7" gives
        // "--options:--record=<dir>/record.txt:--pieces=7".
        return {name, "--options:--record=" + agent.dir() + "/record.txt" + more};
    }
};

// A client that has had the engine's uci answer.
tcp_client handshaken(int port, const std::string& source = "") {
    // The checks are EXPECT, not ASSERT, so a client that failed to connect or to finish the
    // handshake is still returned. The failure message names source, which shows which address
    // failed.
    tcp_client client(port, source);
    EXPECT_TRUE(client.connected()) << source;
    client.send("uci\n");
    EXPECT_TRUE(client.read_until("uciok\n")) << client.received();
    return client;
}

// With the policy file removed, several kinds of client input go out in one send. The record shows
// what reached the engine. The option names take the engine's spelling ("multipv" becomes
// "MultiPV", "clear   hash" becomes "Clear Hash"). The combo value takes the engine's capitals
// ("Risky Play"). MultiPV is cut from 900 to 500. "d", "export_net", "Debug Log File" and
// "Nonesuch" never arrive. UCI_Opponent's free text passes unchanged.
TEST_F(policy, without_a_file_only_uci_commands_and_declared_options_reach_the_engine) {
    agent.remove_policy();
    const int port = e2e::serve(agent, {scripted("alpha")})[0];
    tcp_client client = handshaken(port);
    // The declared max shows the most a client could be granted.
    EXPECT_LE(shown_max(client.received(), "Threads"), machine_cpus()) << client.received();
    EXPECT_EQ(shown_max(client.received(), "MultiPV"), 500);
    client.clear();
    client.send("d\nexport_net nn.bin\nsetoption name Debug Log File value OrvaneAgentErr.log\n"
                "setoption name multipv value 900\nsetoption name  clear   hash\n"
                "setoption name Style value risky play\nsetoption name Nonesuch value 1\n"
                "setoption name UCI_Opponent value none 2800 human Some Body\nisready\n");
    ASSERT_TRUE(client.read_until("readyok\n")) << client.received();
    // Told in whole lines of their own.
    for (const char* told : {
             "info string Agent Server: command \"d\" not passed (not a UCI command)",
             "info string Agent Server: command \"export_net\" not passed (not a UCI command)",
             "info string Agent Server: option \"Debug Log File\" not passed (text options stay as "
             "the server's operator set them)",
             "info string Agent Server: option \"MultiPV\" set to 500 (asked \"900\"; the "
             "engine's max)",
             "info string Agent Server: option \"Nonesuch\" not passed (the engine declares no "
             "such option)",
         }) {
        EXPECT_TRUE(has_line(client.received(), told)) << told << "\n" << client.received();
    }
    // The record shows the engine-side lines in the order they were sent, each ending in the final
    // isready.
    EXPECT_TRUE(record_is(
        "uci\n\nsetoption name MultiPV value 500\nsetoption name Clear Hash\n"
        "setoption name Style value Risky Play\n"
        "setoption name UCI_Opponent value none 2800 human Some Body\nisready\n\n"))
        << record();
    // Waiting for the client's connection line first makes sure the log is written before it is
    // searched for the notice. The log's copy of the notice carries the engine name and the
    // client's address.
    EXPECT_TRUE(agent.wait_log("Client (127.0.0.1, "));
    EXPECT_NE(agent.log().find(", alpha, 127.0.0.1) command \"d\" not passed (not a UCI command)"),
              std::string::npos)
        << agent.log();
}

// With --pieces=7 the engine writes its output in 7-byte pieces. So each option declaration
// reaches the server split across reads, and it must be reassembled before its max can be
// rewritten to the budget of 3.
TEST_F(policy, option_lines_in_small_pieces_are_read_and_the_identification_rewritten) {
    agent.set_policy("budget Threads 3\n");
    const int port = e2e::serve(agent, {scripted("alpha", ":--pieces=7")})[0];
    tcp_client client = handshaken(port);
    // Position 0 means the rewritten identification is the very first thing the client gets.
    EXPECT_EQ(client.received().find(e2e::id_prefix("127.0.0.1", "alpha") + "Alpha 3.1\n"), 0u)
        << client.received();
    EXPECT_EQ(shown_max(client.received(), "Threads"), 3) << client.received();
    // Apart from the max, every byte as the engine wrote it.
    std::string expected = e2e::id_prefix("127.0.0.1", "alpha") +
                           "Alpha 3.1\nid author A. Writer\n"
                           "option name Ponder type check default false\n"
                           "option name Threads type spin default 1 min 1 max 3\n";
    EXPECT_EQ(client.received().substr(0, expected.size()), expected);
    client.clear();
    client.send("setoption name threads value 2\nsetoption name Style value Solid\nisready\n");
    ASSERT_TRUE(client.read_until("readyok\n")) << client.received();
    // Only readyok comes back. A lowercase name within the budget and a known combo value draw no
    // notice.
    EXPECT_EQ(client.received(), "readyok\n");
    EXPECT_NE(record().find("setoption name Threads value 2\nsetoption name Style value Solid\n"),
              std::string::npos)
        << record();
}

// Budget 8, and the two other engines count 1 each. The first client gets 8-1-1 = 6. The second
// gets 8-6-1 = 1, and the third also gets 8-6-1 = 1. Once the first engine ends, the second is
// granted 8-1 = 7.
TEST_F(policy, clients_asking_64_threads_share_the_budget_and_get_it_back) {
    agent.set_policy("budget Threads 8\n");
    const int port = e2e::serve(agent, {scripted("alpha")})[0];
    std::vector<tcp_client> clients;
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        clients.push_back(handshaken(port, source));
        EXPECT_EQ(shown_max(clients.back().received(), "Threads"), 8);
    }
    // Each running engine counts at its default 1 until it is granted more.
    const long expected[] = {6, 1, 1};
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].clear();
        clients[i].send("setoption name Threads value 64\nisready\n");
        ASSERT_TRUE(clients[i].read_until("readyok\n")) << clients[i].received();
        EXPECT_TRUE(has_line(clients[i].received(),
                             "info string Agent Server: option \"Threads\" set to " +
                                 std::to_string(expected[i]) +
                                 " (asked \"64\"; what the server's budget has left)"))
            << clients[i].received();
    }
    EXPECT_EQ(set_values(record(), "Threads"), (std::vector<long>{6, 1, 1}));
    // The first engine ends: its share goes back.
    clients[0].send("quit\n");
    // Both the closed socket and the "is ended" log line are awaited, so the first engine's share
    // is back before the next request.
    EXPECT_TRUE(clients[0].wait_closed());
    EXPECT_TRUE(agent.wait_log("is ended, rval="));
    clients[1].clear();
    clients[1].send("setoption name Threads value 64\nisready\n");
    ASSERT_TRUE(clients[1].read_until("readyok\n"));
    // The record keeps every grant in order, so the new 7 is appended after the first three.
    EXPECT_EQ(set_values(record(), "Threads"), (std::vector<long>{6, 1, 1, 7}));
}

TEST_F(policy, a_notice_waits_for_the_end_of_the_engines_line_in_progress) {
    agent.remove_policy();
    // The engine's answer to "go" comes in 5-byte pieces, 20 ms apart: the
    // notice for "d" is due while a line is on its way.
    const int port = e2e::serve(agent, {scripted("alpha", ":--pieces=5")})[0];
    tcp_client client = handshaken(port);
    client.clear();
    client.send("go depth 2\n");
    // "info dep" is the start of the first info line. Sending "d" now makes its notice due while
    // that line is only partly forwarded.
    ASSERT_TRUE(client.read_until("info dep"));
    client.send("d\n");
    ASSERT_TRUE(client.read_until("bestmove e2e4\n")) << client.received();
    const std::string notice =
        "info string Agent Server: command \"d\" not passed (not a UCI command)\n";
    std::string received = client.received();
    const std::size_t at = received.find(notice);
    ASSERT_NE(at, std::string::npos) << received;
    // The notice must begin a line of its own.
    EXPECT_TRUE(at == 0 || received[at - 1] == '\n') << received;
    // Once the notice is removed, the rest must be the engine's output byte for byte. That shows
    // the notice split no line.
    received.erase(at, notice.size());
    EXPECT_EQ(received,
              "info depth 1 score cp 20 nodes 20 pv e2e4\n"
              "info depth 2 score cp 25 nodes 120 pv e2e4 e7e5\nbestmove e2e4\n");
}

TEST_F(policy, pins_reach_the_engine_before_the_first_isready_and_replace_the_clients_value) {
    agent.set_policy("option * pin SyzygyPath = /srv/syzygy tables\n");
    const int port = e2e::serve(agent, {scripted("alpha")})[0];
    tcp_client client = handshaken(port);
    client.clear();
    // The client's Windows-style path must never reach the engine. Both setoption lines in the
    // record carry the pinned value, which keeps its space.
    client.send("setoption name SyzygyPath value C:\\tb\nisready\n");
    ASSERT_TRUE(client.read_until("readyok\n"));
    EXPECT_TRUE(has_line(client.received(), "info string Agent Server: option \"SyzygyPath\" set "
                                            "to the server's pinned value"))
        << client.received();
    client.send("isready\n");
    // received still holds the first readyok, so this waits for the second one right after it.
    // That shows the second isready brought no new notice.
    ASSERT_TRUE(client.read_until("readyok\nreadyok\n"));
    EXPECT_TRUE(record_is("uci\n\nsetoption name SyzygyPath value /srv/syzygy tables\n"
                          "setoption name SyzygyPath value /srv/syzygy tables\nisready\n\n"
                          "isready\n\n"))
        << record();
}

TEST_F(policy, allow_and_per_address_refuse_before_anything_is_made) {
    agent.set_policy(std::string(e2e::transparent_policy) + "allow 127.0.0.2 127.0.1.0/24\n" +
                     "per-address 1\n");
    const int port = e2e::serve(agent, {{"alpha", ""}})[0];
    tcp_client stranger(port, "127.0.0.1");
    EXPECT_TRUE(stranger.wait_closed());
    EXPECT_EQ(stranger.received(), "");
    EXPECT_TRUE(agent.wait_log("Client (127.0.0.1, "));
    EXPECT_TRUE(agent.wait_log(") refused by engine (alpha): not in the allow lines of "
                               "orvane_agent.policy"));
    EXPECT_EQ(agent.count_log("Creating request pipe"), 0) << agent.log();
    tcp_client member = e2e::served_client(port, "127.0.1.9");
    // A second connection from the same address goes over "per-address 1". It is refused before a
    // second request pipe exists.
    tcp_client second(port, "127.0.1.9");
    EXPECT_TRUE(second.wait_closed());
    EXPECT_TRUE(agent.wait_log(") refused by engine (alpha): per-address 1 of orvane_agent.policy"));
    EXPECT_EQ(agent.count_log("Creating request pipe"), 1) << agent.log();
    tcp_client other = e2e::served_client(port, "127.0.0.2");
    member.send("isready\n");
    EXPECT_TRUE(member.read_until("readyok\n"));
}

TEST_F(policy, a_mistyped_allow_line_closes_the_port) {
    agent.set_policy(std::string(e2e::transparent_policy) + "allow 127.0.0.256\n");
    const int port = e2e::serve(agent, {{"alpha", ""}})[0];
    EXPECT_TRUE(agent.wait_log("Policy file (orvane_agent.policy) line 5 skipped: not an address "
                               "or CIDR: 127.0.0.256"))
        << agent.log();
    tcp_client client(port, "127.0.0.1");
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.received(), "");
}

TEST_F(policy, management_answers_managers_only_and_a_scan_reloads_the_policy) {
    agent.set_policy(std::string(e2e::transparent_policy) + "manage 127.0.0.2\n");
    const int port = e2e::serve(agent, {{"alpha", ""}})[0];
    // A raw "query" from an address outside the manage lines gets the socket closed with no reply.
    tcp_client stranger(management_port, "127.0.0.1");
    stranger.send("query");
    EXPECT_TRUE(stranger.wait_closed());
    EXPECT_EQ(stranger.received(), "");
    EXPECT_TRUE(agent.wait_log("[MGMT] connection from 127.0.0.1 refused: not in the manage lines "
                               "of orvane_agent.policy"));
    tcp_client served = e2e::served_client(port, "127.0.0.1");
    // The new policy closes the engine port to 127.0.0.1 and opens management.
    agent.set_policy(std::string(e2e::transparent_policy) + "allow 127.0.0.2\n");
    tcp_client manager(management_port, "127.0.0.2");
    manager.send("scan");
    // The length 11 keeps the trailing NUL, so the wait includes the terminating byte of
    // "scanisdone".
    EXPECT_TRUE(manager.read_until(std::string("scanisdone\0", 11)));
    tcp_client refused(port, "127.0.0.1");
    EXPECT_TRUE(refused.wait_closed());
    EXPECT_EQ(refused.received(), "");
    tcp_client now_manager(management_port, "127.0.0.1");
    now_manager.send("query");
    EXPECT_TRUE(now_manager.read_until("alpha"));
    // A client served before the scan keeps its service.
    served.send("isready\n");
    EXPECT_TRUE(served.read_until("readyok\n"));
}

}  // namespace
