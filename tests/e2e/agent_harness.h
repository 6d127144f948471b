// End-to-end test helpers: the real agent binary run in a fresh temporary
// working directory, engines of our own placed beside it, loopback clients,
// and waits that poll the log or a connection with a time-out.
//
// The same tests drive the Windows build under Wine when the environment says
// so (the clients, the waits and the test process stay on Linux):
//   E2E_TARGET=windows      run agent.exe, agentctl.exe and engines that are
//                           Windows programs, each through the Wine loader
//   E2E_WINDOWS_BIN=DIR     the folder of agent.exe and agentctl.exe
//   E2E_WINDOWS_ENGINE=EXE  the Windows build of the scripted test engine
//   E2E_WINDOWS_TOOLS=DIR   the folder of the other Windows test programs
//                           (pipe_squatter.exe, port_grabber.exe)
//   E2E_WINE=PATH           the Wine loader (default: wine64)
//   WINEPREFIX=DIR          the Wine prefix of the test run; required
// Windows conventions follow: CRLF log lines, "Z:\..." paths with
// backslashes, and Ctrl-C (SIGINT under Wine) as the only stop signal.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
constexpr auto default_wait = std::chrono::milliseconds(15000);

// True when the tests drive the Windows build under Wine.
bool on_windows();
// Skips the rest of a test that only the Linux build can run, with the reason.
#define E2E_LINUX_ONLY(reason)                                 \
    do {                                                       \
        if (e2e::on_windows()) {                               \
            GTEST_SKIP() << "Linux only: " << (reason);        \
        }                                                      \
    } while (0)
// Skips a test that only the Windows build can run, with the reason.
#define E2E_WINDOWS_ONLY(reason)                               \
    do {                                                       \
        if (!e2e::on_windows()) {                              \
            GTEST_SKIP() << "Windows only: " << (reason);      \
        }                                                      \
    } while (0)

// True when the run may not skip a test for want of something on the
// machine (E2E_NO_SKIP=1, which scripts/test.sh sets): there the machine has
// been set up to run every test.
bool skip_forbidden();
// Skips the rest of a test that this machine lacks something for (a
// program, a privilege), with the reason; fails it instead where skipping
// is forbidden.
#define E2E_SKIP_FOR_WANT_OF(reason)                                                      \
    do {                                                                                  \
        if (e2e::skip_forbidden()) {                                                      \
            GTEST_FAIL() << "E2E_NO_SKIP is set, and this test cannot run: " << (reason); \
        }                                                                                 \
        GTEST_SKIP() << "this machine cannot run it: " << (reason);                       \
    } while (0)

const char* agent_binary();
const char* test_engine_binary();
const char* agentctl_binary();
// A Windows test program of E2E_WINDOWS_TOOLS by its file name.
std::string windows_tool(const std::string& name);
// A test build of the server whose listeners pause before listen().
const char* slow_listen_agent_binary();
// A test build of the server that cuts off a client taking no output after
// 3 s instead of 60 s.
const char* short_stall_agent_binary();
// Runs a program as on a machine whose IPv6 is limited (Linux only):
// "ipv6_limits none PROGRAM ARGS" without IPv6, "ipv6_limits v6only ..."
// without dual-stack sockets (tests/tools/ipv6_limits.cpp).
const char* ipv6_limits_binary();
// A test build of the server whose engine listeners fail after their first
// connection.
const char* failing_listener_agent_binary();

// The line end of the server's log file and of a console program's output:
// "\r\n" on Windows, "\n" on Linux.
const char* line_end();
// Text as a console program of the target prints it (CRLF on Windows).
std::string console_text(const std::string& text);
// The error number the server logs when a port it binds is taken:
// EADDRINUSE on Linux, WSAEADDRINUSE on Windows.
int address_in_use_error();
// The error of a bind onto a port that another server of ours listens on:
// on Windows it holds the port exclusively (WSAEACCES).
int exclusive_in_use_error();
// Ctrl-C (SIGINT, which Wine hands to a Windows program as a console Ctrl-C)
// ends the server with this exit status on both builds.
constexpr int interrupt_status = 2;

// A free TCP port on this machine (the kernel's choice, released at once).
int free_port();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// The policy file that gives back the plain relay, byte for byte: every
// command line and every setoption as the client wrote it, no budgets.
constexpr char transparent_policy[] =
    "command * allow *\noption * allow *\nbudget Threads off\nbudget Hash off\n";

// One server run in a private directory; ended by its destructor if still up.
// At the end the destructor fails the running test when a sanitizer of the
// server or of an engine wrote a report on the server's standard error.
class agent_run {
public:
    // name_part goes into the directory's name before its random letters
    // (a working directory whose name holds blanks or "&", say).
    explicit agent_run(const std::string& name_part = "");
    ~agent_run();
    agent_run(const agent_run&) = delete;
    agent_run& operator=(const agent_run&) = delete;

    const std::string& dir() const { return dir_; }
    // The run starts with transparent_policy as its policy file; a case of
    // the policy writes its own, or removes it for the defaults.
    void set_policy(const std::string& text);
    void remove_policy();
    // A path below the working directory as the server names it: the
    // canonical directory, "/" then relative on Linux; "Z:" and the
    // directory with backslashes, "\\" then relative (backslashed) on Windows.
    std::string server_path(const std::string& relative = "") const;
    // The separator of the server's paths: "/" or "\\".
    static const char* server_separator();
    // Places our test engine as <dir>/<name>/<name>.exe.
    void add_engine_files(const std::string& name, const std::string& source = "");
    // Appends a configuration line as written.
    void add_conf_line(const std::string& line);
    // add_engine_files and a line "name port name.exe args".
    void add_engine(const std::string& name, int port, const std::string& args = "");

    // A descriptor limit for the server to start with (0: as inherited):
    // the soft one, and the hard one too when hard is set.
    void limit_descriptors(int soft, bool hard = false) {
        descriptor_limit_ = soft;
        hard_descriptor_limit_ = hard;
    }
    // Runs another build of the server than agent_binary().
    void use_binary(const std::string& path) { binary_ = path; }
    void start(const std::vector<std::string>& args = {});
    // Waits for the start lines and for the management listener to listen or
    // fail; has_management() tells which.
    void start_and_wait(const std::vector<std::string>& args = {});
    bool has_management() const;
    pid_t pid() const { return pid_; }
    bool running();

    // The log and the console with Windows line ends turned into "\n", so
    // that one expectation fits both builds; raw_log() is the file as it is.
    std::string log() const;
    std::string raw_log() const;
    std::string console() const;
    // Log lines with the prefix removed.
    std::vector<std::string> messages() const;
    // The lines of the log, as a reader that splits at LF and at CR sees
    // them, that are neither empty nor start with a server line's prefix
    // (timestamp of this century, " Agent Server[host] "): lines the server
    // did not write.
    std::vector<std::string> foreign_lines() const;
    // Waits until the log holds text at least count times.
    bool wait_log(const std::string& text, int count = 1,
                  std::chrono::milliseconds limit = default_wait) const;
    bool wait_console(const std::string& text,
                      std::chrono::milliseconds limit = default_wait) const;
    int count_log(const std::string& text) const;

    // Sends a signal and waits for the end; the exit status, -signal, or
    // still_running when the server had not ended within the limit (or was
    // never started).
    static constexpr int still_running = -1000;
    int stop(int signal_number);
    int wait_exit(std::chrono::milliseconds limit = default_wait);

private:
    void expect_no_sanitizer_report() const;

    std::string dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    int descriptor_limit_ = 0;
    bool hard_descriptor_limit_ = false;
    std::string binary_;
};

// A loopback TCP client to a numeric IPv4 or IPv6 address, optionally bound
// to a source address of the same family.
class tcp_client {
public:
    tcp_client() = default;
    explicit tcp_client(int port, const std::string& source = "",
                        const std::string& host = "127.0.0.1");
    ~tcp_client();
    tcp_client(tcp_client&& other) noexcept;
    tcp_client& operator=(tcp_client&& other) noexcept;
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void send(const std::string& bytes);
    // Reads until the received bytes hold text (or the time-out, or close).
    bool read_until(const std::string& text, std::chrono::milliseconds limit = default_wait);
    // Reads until the peer closes; true when it closed within the limit,
    // false for a client that never connected.
    bool wait_closed(std::chrono::milliseconds limit = default_wait);
    const std::string& received() const { return received_; }
    void clear() { received_.clear(); }
    void close();
    // Ends the connection with a reset instead of a close.
    void reset();

private:
    enum class outcome_t { received, closed, timed_out };
    // One wait and receive until end; bytes go to received_.
    outcome_t receive_some(std::chrono::steady_clock::time_point end);

    int fd_ = -1;
    std::string received_;
};

// The server's open descriptors and its threads, read from /proc (Linux only).
int count_fds(pid_t pid);
int count_threads(pid_t pid);

// Polls a condition until it holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = default_wait) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        struct timespec step {
            0, 20 * 1000 * 1000
        };
        nanosleep(&step, nullptr);
    }
}

// A program run to its end with its standard output and error captured.
// status is its exit status, -signal when a signal ended it, or -1000 when
// it had not ended within the limit (it is then killed). A ".exe" runs
// through Wine when the target is Windows.
struct program_result_t {
    int status = -1000;
    std::string out;
    std::string err;
};
program_result_t run_program(const std::string& path, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = default_wait);

// A program started in the background, its standard output and error
// gathered in a file; ended by its pid when the object goes, if it has not
// ended by then. A ".exe" runs through Wine when the target is Windows.
class background_program {
public:
    background_program(const std::string& path, const std::vector<std::string>& args);
    ~background_program();
    background_program(const background_program&) = delete;
    background_program& operator=(const background_program&) = delete;

    pid_t pid() const { return pid_; }
    // What it has written so far.
    std::string output() const;
    bool wait_output(const std::string& text, std::chrono::milliseconds limit = default_wait) const;
    // Waits for its end: the exit status, -signal, or -1000 when it had not
    // ended within the limit (it runs on).
    int wait_exit(std::chrono::milliseconds limit = default_wait);
    // Ends it by its pid (SIGKILL) unless it has ended, and reaps it.
    void end();

private:
    std::string output_path_;
    pid_t pid_ = -1;
    int status_ = -1000;
};

// Reads until done(received bytes) holds, or the limit passes; true when it
// held. For answers that no single text marks the end of.
template <typename Done>
bool read_until_done(tcp_client& client, Done done,
                     std::chrono::milliseconds limit = default_wait) {
    // A text that never arrives: each call reads what came within one step.
    const std::string never("\0\xff\0", 3);
    return eventually(
        [&] {
            client.read_until(never, std::chrono::milliseconds(20));
            return done(client.received());
        },
        limit);
}

// The fixed port of the management listener.
constexpr int management_port = 53350;
// Starts the server once no socket holds the management port (a server that
// ended a moment ago may still hold it) and requires that this server, and
// not another one of this machine, then listens there: a check of the
// management port fails instead of being passed by.
::testing::AssertionResult up_with_management(agent_run& agent,
                                              const std::vector<std::string>& args = {});

// Our test engine published under a name, with its argument token.
struct engine_spec_t {
    std::string name;
    std::string args;
};
// Publishes each engine, starts the server and waits until every engine
// listens and the start-up scan is done. The ports, in the order given.
std::vector<int> serve(agent_run& agent, const std::vector<engine_spec_t>& engines);
// A client that its engine has answered: its engine runs and both relays work.
tcp_client served_client(int port, const std::string& source = "",
                         const std::string& host = "127.0.0.1");
// The rewritten identification prefix for a server address and an engine.
std::string id_prefix(const std::string& server_ip, const std::string& engine);
// What the test engine's "big" writes: numbered 64-byte lines cut to size,
// ending in a newline.
std::string big_pattern(std::size_t size);

}  // namespace e2e
