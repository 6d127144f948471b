// End-to-end tests of the client service: a client on an engine's port gets an
// engine process of its own, its commands reach the engine byte for byte, the
// engine's answers come back with the identification naming the server, and
// every client's end gives back what it held. The engine is our scripted test
// engine; its arguments pick what it does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using e2e::big_pattern;
using e2e::engine_spec_t;
using e2e::id_prefix;
using e2e::serve;
using e2e::served_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto short_wait = 5000ms;

int serve_one(agent_run& agent, const std::string& name, const std::string& args) {
    return serve(agent, {{name, args}}).front();
}

// Whether a new client from source is served within the wait. A freed slot
// is free for a login only once its request relay has ended, a moment
// after the client saw its connection close: a refusal meanwhile is tried
// again.
bool gets_served(int port, const std::string& source, std::vector<tcp_client>* keep) {
    return e2e::eventually(
        [&] {
            tcp_client client(port, source);
            client.send("isready\n");
            if (!client.read_until("readyok\n", short_wait)) {
                return false;
            }
            keep->push_back(std::move(client));
            return true;
        },
        short_wait);
}

// The timer on the server's end of a client's connection, as the kernel
// shows it in /proc/net/tcp: its kind (2 on an idle connection: keepalive)
// and the time left in hundredths of a second. False when not found.
bool server_end_timer(const tcp_client& client, int* kind, long* left) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    // The server's end has the client's end as its remote address: on an
    // IPv4 socket, or as ::ffff:a.b.c.d on a dual-stack one (the kernel
    // prints each 32-bit word of it in host order).
    char remote[32];
    std::snprintf(remote, sizeof(remote), "%08X:%04X", local.sin_addr.s_addr,
                  ntohs(local.sin_port));
    const std::string remotes[] = {remote, std::string("0000000000000000FFFF0000") + remote};
    const char* const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    for (int i = 0; i < 2; ++i) {
        std::ifstream table(tables[i]);
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state, queues, timer;
            fields >> slot >> local_address >> remote_address >> state >> queues >> timer;
            if (remote_address == remotes[i] && state == "01") {
                *kind = std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
                *left = std::stol(timer.substr(timer.find(':') + 1), nullptr, 16);
                return true;
            }
        }
    }
    return false;
}

// The engine's folder as the server names it, with the trailing separator.
std::string engine_dir(const agent_run& agent, const std::string& engine) {
    return agent.server_path(engine) + agent_run::server_separator();
}

std::string pipe_name(const std::string& engine, const char* kind, const std::string& client) {
    return "\\\\.\\pipe\\" + engine + kind + client;
}

// The engine command line of the process runner for one client.
std::string engine_command(const agent_run& agent, const std::string& engine,
                           const std::string& client, const std::string& argument_text) {
    return "cd /d \"" + engine_dir(agent, engine) + "\" && \"ovi_" + client + "_" + engine +
           ".exe\"" + argument_text + " < \"" + pipe_name(engine, "_req_", client) + "\" > \"" +
           pipe_name(engine, "_rsp_", client) + "\"";
}

// The rewritten identification prefix.
const std::string uci_tail =
    "Alpha 3.1\nid author A. Writer\noption name Ponder type check default false\nuciok\n";

// A position command of exactly length bytes, without a line end.
std::string position_command(std::size_t length) {
    const char* cycle[] = {" g1f3", " g8f6", " f3g1", " f6g8"};
    std::string text = "position startpos moves";
    for (std::size_t k = 0; text.size() < length; ++k) {
        text += cycle[k % 4];
    }
    text.resize(length);
    return text;
}

// Index of the first message at or after from that begins with text, or -1.
int find_message(const std::vector<std::string>& messages, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(messages.size()); ++i) {
        if (messages[i].compare(0, text.size(), text) == 0) {
            return i;
        }
    }
    return -1;
}

// A count of the server's that holds still over a few polls.
int settled(int (*count)(pid_t), pid_t pid) {
    int last = count(pid);
    int same = 0;
    e2e::eventually([&] {
        int now = count(pid);
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 5;
    });
    return last;
}

// The rest of the first log message that begins with head, within the
// wait; "" when none came.
std::string rest_of_message(const agent_run& agent, const std::string& head) {
    std::string rest;
    e2e::eventually(
        [&] {
            for (const std::string& message : agent.messages()) {
                if (message.compare(0, head.size(), head) == 0) {
                    rest = message.substr(head.size());
                    return true;
                }
            }
            return false;
        },
        short_wait);
    return rest;
}

// Waits for a log message of head, a socket value and tail, as in
// "Client (127.0.0.2, " "12" ") refused by engine (alpha)".
bool wait_socket_message(const agent_run& agent, const std::string& head, const std::string& tail) {
    return e2e::eventually(
        [&] {
            for (const std::string& message : agent.messages()) {
                std::size_t digits = message.find_first_not_of("0123456789", head.size());
                if (message.compare(0, head.size(), head) == 0 && digits > head.size() &&
                    digits != std::string::npos && message.substr(digits) == tail) {
                    return true;
                }
            }
            return false;
        },
        short_wait);
}

bool file_becomes(const std::string& path, const std::string& want) {
    return e2e::eventually([&] { return e2e::read_file(path) == want; }, short_wait);
}

// Each test's server. After the test it must still run.
class client_service : public ::testing::Test {
protected:
    void TearDown() override {
        if (IsSkipped()) {
            return;
        }
        EXPECT_TRUE(agent.running());
    }
    agent_run agent;
};

TEST_F(client_service, client_messages_reach_the_engine_byte_for_byte) {
    const std::string record = agent.dir() + "/record.txt";
    int port = serve_one(agent, "alpha", "--raw-reads:--record=" + record);
    tcp_client client(port);
    ASSERT_TRUE(client.connected());

    // Each send waits for the one before it to arrive, so that each is a
    // receive of its own.
    struct case_t {
        const char* what;
        std::string sent;
        std::string arrives;
    };
    const std::string full = position_command(1023) + "\n";  // fills the 1024-byte buffer
    const std::string long_command = position_command(4999) + "\n";
    const std::string long_head = position_command(1024);
    const case_t cases[] = {
        {"a line gets a second newline", "uci\n", "uci\n\n"},
        {"a message without newline gets one", "isready", "isready\n"},
        {"1023 bytes get the newline", full.substr(1), full.substr(1) + "\n"},
        {"a full buffer goes out as it came", full, full},
        {"back to the rule after a full buffer", "isready", "isready\n"},
        {"a 5000-byte command arrives whole", long_command, long_command},
        {"a short command split over two sends: first piece", "isre", "isre\n"},
        {"second piece", "ady", "ady\n"},
        {"a long command split over two sends: head", long_head, long_head},
        {"its tail, up to the newline, no newline added", " e2e4\n", " e2e4\n"},
        {"then the rule again", "go", "go\n"},
    };
    std::string expected;
    for (const case_t& c : cases) {
        client.send(c.sent);
        expected += c.arrives;
        ASSERT_TRUE(file_becomes(record, expected)) << c.what;
    }
    // The engine took the long commands as commands: it answered every
    // isready and go after them, and the split "isre" "ady" was no isready.
    ASSERT_TRUE(client.read_until("bestmove e2e4\n"));
    std::size_t answers = 0;
    for (std::size_t at = client.received().find("readyok"); at != std::string::npos;
         at = client.received().find("readyok", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 2u) << client.received();
    EXPECT_GE(agent.count_log("received UCI cmd >> uci\n\n"), 1);
    // A piece of a long command is logged on a line of its own: every line
    // prefix starts a line.
    const std::string log = agent.log();
    for (std::size_t at = log.find(" Agent Server["); at != std::string::npos;
         at = log.find(" Agent Server[", at + 1)) {
        const std::size_t line_start = log.rfind('\n', at);
        EXPECT_EQ(at - (line_start == std::string::npos ? 0 : line_start + 1), 19u)
            << log.substr(line_start == std::string::npos ? 0 : line_start + 1, 200);
    }
}

TEST_F(client_service, a_percent_in_a_message_is_logged_literally) {
    int port = serve_one(agent, "alpha", "");
    tcp_client client = served_client(port);
    client.send("setoption name Style value 100%s%d%%\n");
    EXPECT_TRUE(agent.wait_log(
        ", alpha, 127.0.0.1) received UCI cmd >> setoption name Style value 100%s%d%%\n\n"));
}

// Text a client sends never stands in the log as a line of its own: each
// command of a receive gets a log line behind the prefix, and control bytes
// inside a command are escaped; the engine gets the bytes as they came.
TEST_F(client_service, client_text_never_stands_as_a_log_line_of_its_own) {
    const std::string record = agent.dir() + "/record.txt";
    int port = serve_one(agent, "alpha", "--raw-reads:--record=" + record);
    tcp_client client = served_client(port);
    std::string expected = "isready\n\n";
    ASSERT_TRUE(file_becomes(record, expected));
    // The head of this client's command lines, from its first one (the log
    // has a writer of its own: the line may come after the engine's copy).
    ASSERT_TRUE(agent.wait_log(") received UCI cmd >> isready"));
    const std::vector<std::string> first = agent.messages();
    const auto handshake = std::find_if(first.begin(), first.end(), [](const std::string& m) {
        return m.find(") received UCI cmd >> isready") != std::string::npos;
    });
    ASSERT_NE(handshake, first.end()) << agent.log();
    const std::string head = handshake->substr(0, handshake->find(">> ") + 3);

    using std::string_literals::operator""s;
    // A line as the server writes it.
    const std::string forged =
        "1999-01-01.00:00:00 Agent Server[forged] <<<<<<<<<< Server terminated with sig(2).";
    struct case_t {
        const char* what;
        std::string sent;                 // in one write; reaches the engine with "\n" added
        std::vector<std::string> logged;  // the log lines' messages, in a row
    };
    const case_t cases[] = {
        {"two lines in one write",
         "isready\n" + forged + "\n",
         {head + "isready", head + forged, ""}},
        {"a line after a carriage return",
         "isready\r" + forged + "\n",
         {head + "isready\\r" + forged, ""}},
        {"a CR before the LF is the line's end, logged as it came",
         "isready\r\nisready\r\n",
         {head + "isready\r", head + "isready\r", ""}},
        {"control bytes and a backslash",
         "debug\0\x1b[2J C:\\x\x7f\n"s,
         {head + "debug\\x00\\x1B[2J C:\\\\x\\x7F", ""}},
    };
    for (const case_t& c : cases) {
        client.send(c.sent);
        expected += c.sent + "\n";
        ASSERT_TRUE(file_becomes(record, expected)) << c.what;
        EXPECT_TRUE(e2e::eventually(
            [&] {
                const std::vector<std::string> messages = agent.messages();
                return std::search(messages.begin(), messages.end(), c.logged.begin(),
                                   c.logged.end()) != messages.end();
            },
            short_wait))
            << c.what << "\n"
            << agent.log();
    }
    EXPECT_EQ(agent.foreign_lines(), std::vector<std::string>{});
}

TEST_F(client_service, identification_is_rewritten_to_name_the_server) {
    struct case_t {
        engine_spec_t engine;
        std::string command;
        std::string answer;  // with @ for each rewritten prefix
    };
    const case_t cases[] = {
        // The 88-byte answer in one write, and the same answer line by line.
        {{"alpha", "--write=block"}, "uci", "@" + uci_tail},
        {{"lines", "--write=lines"}, "uci", "@" + uci_tail},
        // "id name" inside a word is no identification.
        {{"invalid", "--chunk=info\\sstring\\sinvalid\\sname\\sgiven\\n"},
         "chunk",
         "info string invalid name given\n"},
        // A line before the identification in the same write is kept.
        {{"before", "--chunk=info\\sstring\\shello\\nid\\sname\\sAlpha\\n"},
         "chunk",
         "info string hello\n@Alpha\n"},
        // Every identification line, also two in one write.
        {{"twice", "--chunk=id\\sname\\sA\\nid\\sname\\sB\\n"}, "chunk", "@A\n@B\n"},
        // An identification line that the engine writes in pieces, each
        // read by itself.
        {{"pieces", "--pieces=3"}, "uci", "@" + uci_tail},
    };
    std::vector<engine_spec_t> engines;
    for (const case_t& c : cases) {
        engines.push_back(c.engine);
    }
    std::vector<int> ports = serve(agent, engines);
    // 127.100.0.20 is as long as the worked example's 192.168.1.20, so the
    // byte counts match it too.
    const std::string server_ip = "127.100.0.20";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        tcp_client client(ports[i], "", server_ip);
        ASSERT_TRUE(client.connected());
        client.send(c.command + "\nisready\n");
        ASSERT_TRUE(client.read_until("readyok\n")) << c.engine.name;
        std::string want = c.answer;
        for (std::size_t at = want.find('@'); at != std::string::npos; at = want.find('@')) {
            want.replace(at, 1, id_prefix(server_ip, c.engine.name));
        }
        EXPECT_EQ(client.received(), want + "readyok\n") << c.engine.name;
        if (i == 0) {
            // The worked example: the engine's 88-byte answer reaches the
            // client as 119 bytes.
            EXPECT_EQ(client.received().size() - std::string("readyok\n").size(), 119u);
        }
    }
}

TEST_F(client_service, engine_output_above_8192_bytes_arrives_whole_and_the_relay_goes_on) {
    // A chunk of exactly 8192 bytes, one byte over it, and several chunks.
    const std::size_t sizes[] = {8192, 8193, 20000, 50000, 100000};
    std::vector<engine_spec_t> engines;
    for (std::size_t size : sizes) {
        engines.push_back({"big" + std::to_string(size), "--big=" + std::to_string(size)});
    }
    std::vector<int> ports = serve(agent, engines);
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        tcp_client client(ports[i]);
        ASSERT_TRUE(client.connected());
        client.send("big\n");
        ASSERT_TRUE(client.read_until("bigdone\n")) << sizes[i];
        EXPECT_TRUE(client.received() == big_pattern(sizes[i]) + "bigdone\n")
            << sizes[i] << ": got " << client.received().size() << " bytes";
        client.clear();
        client.send("isready\n");
        EXPECT_TRUE(client.read_until("readyok\n")) << sizes[i];
    }
}

TEST_F(client_service, end_lines_log_arguments_and_status) {
    struct case_t {
        engine_spec_t engine;
        std::string command;  // what ends the engine
        std::string argument_text;
        std::string rval;  // or "negative"
    };
    const case_t cases[] = {
        {{"alpha", "--exit=3"}, "quit", " --exit=3 ", "3"},
        {{"crasher", "--crash"}, "crash", " --crash ", "negative"},
        {{"plain", ""}, "quit", "", "0"},
    };
    std::vector<engine_spec_t> engines;
    for (const case_t& c : cases) {
        engines.push_back(c.engine);
    }
    std::vector<int> ports = serve(agent, engines);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const case_t& c = cases[i];
        tcp_client client = served_client(ports[i]);
        client.send(c.command + "\n");
        // The engine's end closes the client's connection.
        EXPECT_TRUE(client.wait_closed(short_wait)) << c.engine.name;
        std::string command = engine_command(agent, c.engine.name, "127.0.0.1", c.argument_text);
        ASSERT_TRUE(agent.wait_log("<<< (" + command + ") is ended, rval=")) << command;
        std::string log = agent.log();
        EXPECT_NE(log.find("] engine args[" + c.engine.args + "]\n"), std::string::npos);
        EXPECT_NE(log.find("] >>> (" + command + ") is launched\n"), std::string::npos);
        std::string rval = rest_of_message(agent, "<<< (" + command + ") is ended, rval=");
        if (c.rval == "negative") {
            EXPECT_TRUE(rval.size() > 1 && rval[0] == '-' &&
                        rval.find_first_not_of("0123456789", 1) == std::string::npos)
                << rval;
        } else {
            EXPECT_EQ(rval, c.rval) << command;
        }
    }
}

TEST_F(client_service, log_order_of_a_login_and_of_both_ends) {
    int port = serve_one(agent, "alpha", "");
    const std::string dir = engine_dir(agent, "alpha");
    tcp_client client = served_client(port);
    ASSERT_TRUE(agent.wait_log(") is launched\n"));

    std::vector<std::string> messages = agent.messages();
    int first = find_message(messages, "Engine (alpha)(ServIP:127.0.0.1) received new connection");
    ASSERT_GE(first, 0);
    int connected = find_message(messages, "connected socket = ", first);
    ASSERT_EQ(connected, first + 5) << agent.log();
    const std::string sock = messages[connected].substr(
        std::strlen("connected socket = "),
        messages[connected].find(',') - std::strlen("connected socket = "));
    const std::vector<std::string> login = {
        "Creating request pipe (\\\\.\\pipe\\alpha_req_127.0.0.1)",
        "Creating response pipe, pipe_name=(\\\\.\\pipe\\alpha_rsp_127.0.0.1)",
        "new engine instance name=(ovi_127.0.0.1_alpha.exe)",
        "copy instance (cd /d \"" + dir + "\" && copy /Y \"alpha.exe\" \"ovi_127.0.0.1_alpha.exe\")",
        "connected socket = " + sock + ", from 127.0.0.1",
    };
    for (std::size_t i = 0; i < login.size(); ++i) {
        EXPECT_EQ(messages[first + 1 + i], login[i]);
    }
    // The three threads follow, in any order between them; the runner's own
    // lines in its order.
    const std::string four = "client(127.0.0.1, " + sock + ") via (alpha, 127.0.0.1)";
    int req = find_message(messages, ">>> Entered eng_i_req from " + four, connected);
    int rsp = find_message(messages, ">>> Entered eng_i_rsp from " + four, connected);
    int runner = find_message(messages, ">>> Entered eng_i from " + four, connected);
    EXPECT_GT(req, connected);
    EXPECT_GT(rsp, connected);
    ASSERT_GT(runner, connected);
    int args_line = find_message(messages, "engine args[]", runner);
    int launched = find_message(
        messages, ">>> (" + engine_command(agent, "alpha", "127.0.0.1", "") + ") is launched",
        runner);
    EXPECT_GT(args_line, runner);
    EXPECT_GT(launched, args_line);

    // The client's end: the request relay closes, the engine sees its input
    // end, then the runner and the response relay end.
    client.close();
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_i from " + four));
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_i_rsp from " + four));
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_i_req from " + four));
    messages = agent.messages();
    int closing =
        find_message(messages, "Closing (" + sock + ") from client(127.0.0.1) for engine(alpha)");
    int req_exit = find_message(messages, "<<< Exited eng_i_req from " + four);
    int ended = find_message(
        messages, "<<< (" + engine_command(agent, "alpha", "127.0.0.1", "") + ") is ended, rval=0");
    int runner_exit = find_message(messages, "<<< Exited eng_i from " + four);
    int rsp_error = find_message(
        messages, "<<< ERROR on eng_i_rsp for Client (127.0.0.1, " + sock +
                      ") (alpha, 127.0.0.1): ReadFile failed, client disconnected, rval(0), "
                      "rbytes(0), GLE=109.");
    int rsp_exit = find_message(messages, "<<< Exited eng_i_rsp from " + four);
    ASSERT_GE(closing, 0) << agent.log();
    EXPECT_GT(req_exit, closing);
    EXPECT_GT(ended, closing);
    EXPECT_GT(runner_exit, ended);
    EXPECT_GT(rsp_error, closing);
    EXPECT_GT(rsp_exit, rsp_error);

    // The engine's end ("quit"): the response relay ends first, then the
    // client's connection is closed by the server and the request relay ends.
    tcp_client second = served_client(port);
    int from = static_cast<int>(agent.messages().size());
    second.send("quit\n");
    EXPECT_TRUE(second.wait_closed(short_wait));
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_i_req from ", 2));
    messages = agent.messages();
    int rsp_exit_2 = find_message(messages, "<<< Exited eng_i_rsp from ", from);
    int closing_2 = find_message(messages, "Closing (", from);
    ASSERT_GE(rsp_exit_2, 0);
    EXPECT_GT(closing_2, rsp_exit_2);
}

TEST_F(client_service, missing_engine_executable_refuses_the_client_and_the_listener_goes_on) {
    int port = e2e::free_port();
    fs::create_directories(agent.dir() + "/alpha");
    agent.add_conf_line("alpha " + std::to_string(port) + " alpha.exe");
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections"));
    ASSERT_TRUE(agent.wait_log("<<< Engine scan done"));

    tcp_client refused(port);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.wait_closed(short_wait));
    ASSERT_TRUE(agent.wait_log("refused by engine (alpha)"));
    std::string log = agent.log();
    // The copy's own failure comes first, then the refusal's lines.
    const std::string folder = engine_dir(agent, "alpha");
    const std::size_t cause = log.find("] copy (" + folder + "alpha.exe) to (" + folder +
                                       "ovi_127.0.0.1_alpha.exe) failed: no such file\n");
    EXPECT_NE(cause, std::string::npos) << log;
    EXPECT_LT(cause, log.find("] ERROR: cmd exec rval="));
    EXPECT_TRUE(wait_socket_message(agent, "<<< ERROR on login for Client (127.0.0.1, ",
                                    ") (alpha): cmd exec failed"));
    EXPECT_EQ(log.find("connected socket ="), std::string::npos);
    EXPECT_EQ(log.find("Entered eng_i"), std::string::npos);

    agent.add_engine_files("alpha");
    tcp_client served = served_client(port);
    EXPECT_EQ(agent.count_log("connected socket = "), 1);
}

// A small file system mounted on the engine's folder, in a mount namespace
// of this test's own, so that nothing shows outside it; unmounted at the end.
struct private_tmpfs_t {
    std::string point;
    bool mounted = false;
    private_tmpfs_t(const std::string& where, std::uintmax_t bytes) : point(where) {
        mounted = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", point.c_str(), "tmpfs", 0,
                        ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~private_tmpfs_t() {
        if (mounted) {
            umount2(point.c_str(), MNT_DETACH);
        }
    }
};

TEST_F(client_service, a_full_engine_folder_refuses_the_client_and_names_the_cause) {
    const std::string folder = agent.dir() + "/alpha";
    fs::create_directories(folder);
    // Room for the engine and a little more, not for a client's copy.
    private_tmpfs_t small(folder, fs::file_size(e2e::test_engine_binary()) + 64 * 1024);
    if (!small.mounted) {
        E2E_SKIP_FOR_WANT_OF("mounting a small file system needs root (a mount namespace)");
    }
    int port = e2e::free_port();
    agent.add_engine("alpha", port);
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections"));
    tcp_client refused(port);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.wait_closed(short_wait));
    ASSERT_TRUE(agent.wait_log("refused by engine (alpha)"));
    std::string log = agent.log();
    const std::size_t cause = log.find("] copy (" + folder + "/alpha.exe) to (" + folder +
                                       "/ovi_127.0.0.1_alpha.exe) failed: no space left on the "
                                       "device\n");
    EXPECT_NE(cause, std::string::npos) << log;
    EXPECT_LT(cause, log.find("] ERROR: cmd exec rval="));
    EXPECT_TRUE(wait_socket_message(agent, "<<< ERROR on login for Client (127.0.0.1, ",
                                    ") (alpha): cmd exec failed"));
}

TEST_F(client_service, clients_from_three_addresses_keep_apart) {
    int port = serve_one(agent, "alpha", "--big=30000:--write=block");
    // Each reaches its own server address, so a byte of another's stream
    // would show in the rewrite.
    struct peer_t {
        const char* source;
        const char* server;
    };
    const peer_t peers[] = {
        {"127.0.0.2", "127.0.0.1"}, {"127.0.0.3", "127.1.1.1"}, {"127.0.0.4", "127.2.2.2"}};
    std::vector<tcp_client> clients;
    for (const peer_t& peer : peers) {
        clients.emplace_back(port, peer.source, peer.server);
        ASSERT_TRUE(clients.back().connected()) << peer.source;
    }
    for (tcp_client& client : clients) {
        client.send("uci\nbig\nisready\n");
    }
    for (std::size_t i = 0; i < std::size(peers); ++i) {
        const std::string wants = id_prefix(peers[i].server, "alpha") + uci_tail +
                                  big_pattern(30000) + "bigdone\nreadyok\n";
        ASSERT_TRUE(clients[i].read_until("readyok\n")) << peers[i].source;
        EXPECT_TRUE(clients[i].received() == wants)
            << peers[i].source << ": " << clients[i].received().substr(0, 200);
        EXPECT_TRUE(fs::exists(agent.dir() + "/alpha/ovi_" + peers[i].source + "_alpha.exe"))
            << peers[i].source;
    }
}

TEST_F(client_service, a_client_back_at_once_is_served_while_its_earlier_engine_ends) {
    // The engine goes on for a while after its input ends, as an engine that
    // frees a large hash table does: the client back meanwhile gets names of
    // its own, and the one after the earlier engine's end the first names.
    int port = serve_one(agent, "alpha", "--ignore-eof:--ignore-eof-ms=700");
    served_client(port, "127.0.0.2").close();
    ASSERT_TRUE(agent.wait_log("Closing ("));
    tcp_client again = served_client(port, "127.0.0.2");
    EXPECT_EQ(agent.count_log("refused by engine"), 0) << agent.log();
    EXPECT_EQ(agent.count_log("new engine instance name=(ovi_127.0.0.2~2_alpha.exe)"), 1);
    again.close();
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_i from client(127.0.0.2, ", 2));
    tcp_client third = served_client(port, "127.0.0.2");
    EXPECT_EQ(agent.count_log("new engine instance name=(ovi_127.0.0.2_alpha.exe)"), 2);
}

TEST_F(client_service, sixty_four_clients_a_refused_one_freed_slots_and_nothing_left_open) {
    int port = serve_one(agent, "alpha", "--crash");
    // Idle counts: the log file is open only while a line is written.
    const int fds_before = settled(e2e::count_fds, agent.pid());
    const int threads_before = settled(e2e::count_threads, agent.pid());
    std::vector<tcp_client> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(served_client(port, "127.0.0." + std::to_string(10 + i)));
        ASSERT_TRUE(clients.back().connected()) << i;
    }
    tcp_client refused(port, "127.0.0.74");
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.wait_closed(short_wait));
    EXPECT_TRUE(wait_socket_message(agent, "Client (127.0.0.74, ", ") refused by engine (alpha)"));
    EXPECT_EQ(agent.count_log("Entered eng_i_req from client(127.0.0.74,"), 0);
    // Refused before anything was made for it: no pipe, no copy.
    EXPECT_EQ(agent.count_log("alpha_req_127.0.0.74"), 0);
    EXPECT_EQ(agent.count_log("ovi_127.0.0.74_alpha.exe"), 0);

    // An engine that ends, by "quit" or by a crash, closes its client's
    // connection and frees the slot: with all others taken, a new client
    // is served only in that slot.
    for (const char* command : {"quit", "crash"}) {
        clients.front().send(std::string(command) + "\n");
        EXPECT_TRUE(clients.front().wait_closed(short_wait)) << command;
        clients.erase(clients.begin());
        const std::string source = command == std::string("quit") ? "127.0.0.74" : "127.0.0.75";
        EXPECT_TRUE(gets_served(port, source, &clients)) << command;
    }
    EXPECT_EQ(clients.size(), 64u);
    clients.front().send("isready\n");
    EXPECT_TRUE(clients.front().read_until("readyok\n"));

    clients.clear();
    refused.close();
    EXPECT_TRUE(e2e::eventually([&] {
        return e2e::count_fds(agent.pid()) == fds_before &&
               e2e::count_threads(agent.pid()) == threads_before;
    })) << "descriptors "
        << e2e::count_fds(agent.pid()) << " (" << fds_before << "), threads "
        << e2e::count_threads(agent.pid()) << " (" << threads_before << ")";
    EXPECT_EQ(agent.count_log("<<< Exited eng_i_req from "), 66);
}

TEST_F(client_service, a_low_inherited_descriptor_limit_does_not_bound_the_clients) {
    E2E_LINUX_ONLY("a process's descriptor limit is a Linux resource limit");
    // Forty clients hold some 120 descriptors in the server: without raising
    // the limit it starts with, an accept would fail and end the listener.
    agent.limit_descriptors(64);
    int port = serve_one(agent, "alpha", "");
    std::vector<tcp_client> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(served_client(port, "127.0.0." + std::to_string(10 + i)));
        ASSERT_TRUE(clients.back().connected()) << i;
    }
    EXPECT_EQ(agent.count_log("ERROR"), 0) << agent.log();
}

TEST_F(client_service, the_engine_holds_only_its_standard_streams) {
    E2E_LINUX_ONLY("the engine lists its descriptors from /proc");
    const std::string fds = agent.dir() + "/fds.txt";
    int port = serve_one(agent, "alpha", "--fds=" + fds);
    // The second engine is started while the first client's pipes and
    // socket are open: none of them may leak into it.
    tcp_client other = served_client(port, "127.0.0.2");
    tcp_client client = served_client(port, "127.0.0.3");
    EXPECT_EQ(e2e::read_file(fds), "0\n1\n2\n");
}

TEST_F(client_service, a_client_that_ends_only_its_sending_side_gets_every_answer) {
    // As a script does that pipes its commands into the connection.
    int port = serve_one(agent, "alpha", "");
    tcp_client client(port, "127.0.0.2");
    ASSERT_TRUE(client.connected());
    client.send("uci\nisready\n");
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    EXPECT_TRUE(client.wait_closed(short_wait));
    EXPECT_EQ(client.received(), id_prefix("127.0.0.1", "alpha") + uci_tail + "readyok\n");
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i_req from client(127.0.0.2, "));
}

TEST_F(client_service, the_engines_last_output_reaches_a_client_that_goes_on_sending) {
    const long big = 3000000;
    int port = serve_one(agent, "alpha", "--big=" + std::to_string(big));
    tcp_client client = served_client(port, "127.0.0.2");
    client.send("big\nquit\n");
    // The engine has ended and all its output is queued towards the client,
    // which sends again before reading it: that must not reset the
    // connection under the output.
    ASSERT_TRUE(agent.wait_log("<<< Exited eng_i_rsp from client(127.0.0.2, "));
    client.send("isready\n");
    EXPECT_TRUE(client.wait_closed(short_wait));
    EXPECT_EQ(client.received().size(), static_cast<std::size_t>(big) + std::strlen("bigdone\n"));
    EXPECT_EQ(client.received().substr(client.received().size() - 8), "bigdone\n");
    // The client leaves on the end, and its slot is free again at once.
    client.close();
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i_req from client(127.0.0.2, "));
    std::vector<tcp_client> next;
    EXPECT_TRUE(gets_served(port, "127.0.0.2", &next));
}

TEST_F(client_service, an_idle_client_connection_is_probed_after_a_minute) {
    int port = serve_one(agent, "alpha", "");
    tcp_client client = served_client(port, "127.0.0.2");
    // Once the last answer is acknowledged, the only timer left on the
    // server's end is the keepalive timer: the first probe after a minute of
    // silence, as the README says, so between 50 and 60 s away.
    int kind = 0;
    long left = 0;
    EXPECT_TRUE(e2e::eventually([&] {
        return server_end_timer(client, &kind, &left) && kind == 2 && left > 5000 && left <= 6000;
    })) << "timer kind "
        << kind << ", " << left << " hundredths left";
}

TEST_F(client_service, a_reset_mid_stream_leaves_the_server_serving) {
    int port = serve_one(agent, "alpha", "--big=100000");
    tcp_client client = served_client(port, "127.0.0.2");
    client.send("big\n");
    ASSERT_TRUE(client.read_until("info string big 000010"));
    client.reset();
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i_rsp from client(127.0.0.2, "));
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i_req from client(127.0.0.2, "));
    // Its engine is gone once the runner is: then the address may log in again.
    EXPECT_TRUE(agent.wait_log("<<< Exited eng_i from client(127.0.0.2, "));
    EXPECT_TRUE(agent.running());
    tcp_client next = served_client(port, "127.0.0.2");
    next.send("uci\n");
    EXPECT_TRUE(next.read_until("uciok\n"));
}

}  // namespace
