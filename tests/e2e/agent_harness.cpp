/*
 * Runs the agent server and its helper programs as child processes for end-to-end tests, on Linux
 * or, when E2E_TARGET is windows, as Windows builds under Wine. An agent_run owns a temporary
 * directory that is the server's working directory. Tests put engine folders, configuration lines
 * and a policy file into it, then start the server with its console and standard error captured in
 * files there. They then poll the log and console through eventually-based waits. tcp_client talks
 * to engine ports, while run_program and background_program run other tools. free_port and the
 * management-port checks keep each server from finding its ports held by another.
 */
#include "tests/e2e/agent_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace e2e {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give fallback.
std::string environment(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The Windows build's files, named by the environment; a missing one ends
// the test run at once with the variable to set.
struct windows_files_t {
    std::string agent;
    std::string agentctl;
    std::string engine;
    std::string wine;
};

// Built once, on first use. Only the Windows paths of the code call it, so a Linux run needs none
// of these variables. A missing file or an unset WINEPREFIX ends the whole process with status 2.
const windows_files_t& windows_files() {
    static const windows_files_t files = [] {
        windows_files_t found;
        const std::string bin = environment("E2E_WINDOWS_BIN");
        found.agent = bin + "/agent.exe";
        found.agentctl = bin + "/agentctl.exe";
        found.engine = environment("E2E_WINDOWS_ENGINE");
        found.wine = environment("E2E_WINE", "wine64");
        const struct {
            const char* variable;
            std::string path;
        } needed[] = {{"E2E_WINDOWS_BIN", found.agent},
                      {"E2E_WINDOWS_BIN", found.agentctl},
                      {"E2E_WINDOWS_ENGINE", found.engine}};
        for (const auto& need : needed) {
            if (!fs::is_regular_file(need.path)) {
                std::fprintf(stderr, "e2e: %s: no file %s\n", need.variable, need.path.c_str());
                std::exit(2);
            }
        }
        // Never the user's own prefix: the test run makes and ends its own.
        if (environment("WINEPREFIX").empty()) {
            std::fprintf(stderr, "e2e: set WINEPREFIX to the test run's own Wine prefix\n");
            std::exit(2);
        }
        return found;
    }();
    return files;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// CRLF to LF: a Windows log or console text read as the Linux one.
std::string without_carriage_returns(std::string text) {
    // On Linux the text comes back as it is. On Windows only a \r directly before \n is dropped,
    // so a lone \r stays.
    if (!on_windows()) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// The argument vector that runs path: through the Wine loader for a
// Windows program.
std::vector<std::string> command_for(const std::string& path,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> command;
    // Only .exe paths go through Wine, so native helper binaries run directly even under the
    // Windows target.
    if (on_windows() && ends_with(path, ".exe")) {
        command.push_back(windows_files().wine);
    }
    command.push_back(path);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The exec argument list of a command; it points into command, which must
// outlive it.
std::vector<char*> argv_of(std::vector<std::string>& command) {
    // The list ends with nullptr, as execvp needs. The pointers point into command's strings, so
    // command must stay unchanged until the exec.
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// A numeric IPv4 or IPv6 address and a port as a socket address; its length.
socklen_t socket_address(const std::string& host, int port, sockaddr_storage* out) {
    *out = sockaddr_storage{};
    // Any host with a colon is taken as IPv6. The host must be a numeric address of its family,
    // since no name is resolved.
    if (host.find(':') != std::string::npos) {
        auto* address = reinterpret_cast<sockaddr_in6*>(out);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &address->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto* address = reinterpret_cast<sockaddr_in*>(out);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address->sin_addr);
    return sizeof(sockaddr_in);
}

}  // namespace

// Read once per process; only the exact value windows selects the Windows target.
bool on_windows() {
    static const bool windows = environment("E2E_TARGET") == "windows";
    return windows;
}

// True only when E2E_NO_SKIP is exactly 1; cached like on_windows.
bool skip_forbidden() {
    static const bool forbidden = environment("E2E_NO_SKIP") == "1";
    return forbidden;
}

// On Linux the paths come from AGENT_BINARY and the like, fixed when the tests are built.
const char* agent_binary() {
    return on_windows() ? windows_files().agent.c_str() : AGENT_BINARY;
}
const char* test_engine_binary() {
    return on_windows() ? windows_files().engine.c_str() : TEST_ENGINE_BINARY;
}
const char* agentctl_binary() {
    return on_windows() ? windows_files().agentctl.c_str() : AGENTCTL_BINARY;
}
// Unlike windows_files, a missing tool throws, so only the test that needs it fails.
std::string windows_tool(const std::string& name) {
    const std::string path = environment("E2E_WINDOWS_TOOLS") + "/" + name;
    if (!fs::is_regular_file(path)) {
        throw std::runtime_error("E2E_WINDOWS_TOOLS: no file " + path);
    }
    return path;
}

const char* line_end() {
    return on_windows() ? "\r\n" : "\n";
}

// The error a test expects when a port is already bound: the value the Windows build reports on
// that target, or EADDRINUSE on Linux.
int address_in_use_error() {
    return on_windows() ? 10048 : EADDRINUSE;
}

int exclusive_in_use_error() {
    return on_windows() ? 10013 : EADDRINUSE;
}

// Every \n becomes the platform line end, so the text is expected to use bare \n: a \r\n would
// become \r\r\n on Windows.
std::string console_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += line_end();
        } else {
            out += c;
        }
    }
    return out;
}
const char* slow_listen_agent_binary() {
    return SLOW_LISTEN_AGENT_BINARY;
}
const char* short_stall_agent_binary() {
    return SHORT_STALL_AGENT_BINARY;
}

const char* ipv6_limits_binary() {
    return IPV6_LIMITS_BINARY;
}

const char* failing_listener_agent_binary() {
    return FAILING_LISTENER_AGENT_BINARY;
}

int free_port() {
    // Ports below the kernel's range for outgoing connections, so that no
    // client socket of a test takes one after it was handed out; each port
    // is handed out once per test process, and only when it binds now on
    // the wildcard address, as the server binds it.
    static std::mutex lock;
    static std::set<int> handed_out;
    // Seeded with the process id, so test processes running side by side tend to try different
    // ports.
    static std::mt19937 random(static_cast<unsigned>(getpid()));
    std::lock_guard<std::mutex> hold(lock);
    std::uniform_int_distribution<int> pick(20000, 32000);
    // Up to 1000 draws from 20000 to 32000 inclusive; a repeat of a handed-out port also uses a
    // draw, and running out throws.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = pick(random);
        if (handed_out.count(port) != 0) {
            continue;
        }
        // On both families, as the server's dual-stack socket binds it.
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        // With IPV6_V6ONLY off, the bind on :: covers IPv4 too, so a port held on either family
        // counts as taken.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        sockaddr_storage address;
        const socklen_t length = socket_address("::", port, &address);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::close(fd);
        // The probe socket was closed just above: the port is only known free at this moment, and
        // the server binds it later.
        if (free) {
            handed_out.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no free port found");
}

// A missing file reads as empty text, which the log and console polls rely on before the server
// has written anything.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Appends rather than truncates, so repeated add_conf_line calls build the file line by line;
// set_policy removes the file first to replace it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// name_part tells the runs' directories apart, and mkdtemp fills in the six X.
agent_run::agent_run(const std::string& name_part) {
    std::string pattern = "/tmp/agent_e2e_" + name_part + "XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    // Most cases drive the test engine with its own commands and check the
    // relay byte for byte: they run under the policy that passes everything.
    set_policy(transparent_policy);
}

void agent_run::set_policy(const std::string& text) {
    remove_policy();
    write_file(dir_ + "/orvane_agent.policy", text);
}

void agent_run::remove_policy() {
    std::error_code ignored;
    fs::remove(dir_ + "/orvane_agent.policy", ignored);
}

agent_run::~agent_run() {
    if (pid_ > 0 && running() && on_windows()) {
        // Under Wine the sockets of a killed server stay open in the
        // wineserver, the management port with them; after a Ctrl-C the
        // server ends itself and they close.
        kill(pid_, SIGINT);
        wait_exit(5s);
    }
    // Whatever still runs, on either target, is then killed outright.
    if (pid_ > 0 && running()) {
        kill(pid_, SIGKILL);
        wait_exit(5s);
    }
    // Checked before the directory goes, since stderr.txt is inside it.
    expect_no_sanitizer_report();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// The server's standard error is the engines' too, and nothing else writes
// there: any text of a sanitizer's on it is a report, and fails the test
// that ran the server, whichever suite it is in.
void agent_run::expect_no_sanitizer_report() const {
    const std::string errors = read_file(dir_ + "/stderr.txt");
    if (errors.find("Sanitizer") != std::string::npos ||
        errors.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "sanitizer report on the server's standard error:\n" << errors;
    }
}

const char* agent_run::server_separator() {
    return on_windows() ? "\\" : "/";
}

// canonical needs dir_ to exist and resolves its links. On Windows a directory /tmp/d becomes
// Z:\tmp\d plus the relative part with backslashes.
std::string agent_run::server_path(const std::string& relative) const {
    std::string path = fs::canonical(dir_).string() + "/" + relative;
    if (on_windows()) {
        // Wine's drive Z: is the root of the Linux file system.
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
    return path;
}

// Each engine gets a folder named after it, holding name.exe, a copy of the test engine unless
// source names another file; an existing copy is overwritten.
void agent_run::add_engine_files(const std::string& name, const std::string& source) {
    fs::create_directories(dir_ + "/" + name);
    fs::copy_file(source.empty() ? test_engine_binary() : source,
                  dir_ + "/" + name + "/" + name + ".exe", fs::copy_options::overwrite_existing);
}

// With the platform's line ends, as an editor of that platform writes them.
void agent_run::add_conf_line(const std::string& line) {
    write_file(dir_ + "/orvane_agent.conf", line + line_end());
}

// Writes the engine's folder and one configuration line: name, port, executable, then args if any,
// as in "e1 20500 e1.exe --threads:2".
void agent_run::add_engine(const std::string& name, int port, const std::string& args) {
    add_engine_files(name);
    add_conf_line(name + " " + std::to_string(port) + " " + name + ".exe" +
                  (args.empty() ? "" : " " + args));
}

void agent_run::start(const std::vector<std::string>& args) {
    std::string console = dir_ + "/console.txt";
    std::string errors = dir_ + "/stderr.txt";
    // Built before the fork: the child only sets up its streams and execs.
    const std::string binary = binary_.empty() ? agent_binary() : binary_;
    std::vector<std::string> command = command_for(binary, args);
    std::vector<char*> argv = argv_of(command);
    // Cleared before the fork, so that wait_exit does not take a previous run's exit for this one.
    exited_ = false;
    pid_ = fork();
    // Between fork and exec the child only makes system calls; status 126 marks a failed chdir and
    // 127 a failed exec.
    if (pid_ == 0) {
        if (chdir(dir_.c_str()) != 0) {
            _exit(126);
        }
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Appended to: a report of an earlier run of this object stays there.
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The server must start with nothing but its standard streams.
        for (int fd = 3; fd < 1024; ++fd) {
            ::close(fd);
        }
        // descriptor_limit_ lowers the soft limit, and with hard_descriptor_limit_ the hard one
        // too, so the server cannot raise it back.
        if (descriptor_limit_ > 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(descriptor_limit_);
            if (hard_descriptor_limit_) {
                limit.rlim_max = limit.rlim_cur;
            }
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The signal mask survives exec; clearing it lets the signals a test sends reach the
        // server even if the forking thread had some blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

void agent_run::start_and_wait(const std::vector<std::string>& args) {
    start(args);
    // Up: the start lines are written and the management listener has
    // either started waiting or failed (its port held by another server).
    bool up = wait_log("total engine table size") && eventually([&] {
                  return console().find("[MGMT] waiting for connections") != std::string::npos ||
                         log().find("<<< ERROR on mgmt socket") != std::string::npos;
              });
    // On failure the log and the standard error go into the exception text.
    if (!up) {
        throw std::runtime_error("agent did not come up:\n" + log() + "standard error:\n" +
                                 read_file(dir_ + "/stderr.txt"));
    }
}

bool agent_run::has_management() const {
    return console().find("[MGMT] waiting for connections") != std::string::npos;
}

// Reaps the child without blocking. Once it has ended, status_ keeps its exit code or the negated
// signal (SIGKILL gives -9) and pid_ becomes -1, so later calls return false at once.
bool agent_run::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        exited_ = true;
        pid_ = -1;
        return false;
    }
    return true;
}

std::string agent_run::log() const {
    return without_carriage_returns(raw_log());
}

std::string agent_run::raw_log() const {
    return read_file(dir_ + "/OrvaneAgentErr.log");
}

std::string agent_run::console() const {
    return without_carriage_returns(read_file(dir_ + "/console.txt"));
}

std::vector<std::string> agent_run::messages() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        // Prefix: 19-character timestamp, " Agent Server[", host, "] ".
        std::size_t close = line.find("] ");
        // A line without "] " is kept whole.
        lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
}

// Works on the raw log and splits at both \r and \n, so every non-empty line lacking the server's
// prefix is returned, for example an engine's own text. The added \n ends a last line that has no
// line end.
std::vector<std::string> agent_run::foreign_lines() const {
    static const std::regex prefix(
        R"(^20\d{2}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2} Agent Server\[[^\]]*\] )");
    std::vector<std::string> foreign;
    std::string line;
    for (char c : raw_log() + "\n") {
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && !std::regex_search(line, prefix)) {
            foreign.push_back(line);
        }
        line.clear();
    }
    return foreign;
}

int agent_run::count_log(const std::string& text) const {
    std::string all = log();
    int count = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++count;
    }
    return count;
}

bool agent_run::wait_log(const std::string& text, int count,
                         std::chrono::milliseconds limit) const {
    // count lets a test wait for a second or later occurrence of the same text.
    return eventually([&] { return count_log(text) >= count; }, limit);
}

bool agent_run::wait_console(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return console().find(text) != std::string::npos; }, limit);
}

// Signals the server if one runs, then waits for it; the result is the exit code, the negated
// signal, or still_running.
int agent_run::stop(int signal_number) {
    if (pid_ > 0) {
        kill(pid_, signal_number);
    }
    return wait_exit();
}

namespace {

// Whether no socket holds the management port any more. Connections that
// linger in TIME_WAIT do not count: the next server binds over them.
bool management_port_free() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(management_port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The probe socket only tests the bind and is closed straight away.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return free;
}

}  // namespace

int agent_run::wait_exit(std::chrono::milliseconds limit) {
    // still_running comes back both when the server outlives limit and when no exit was reaped in
    // this call, as when no server was ever started.
    if (!eventually([&] { return !running(); }, limit) || !exited_) {
        return still_running;
    }
    // Under Wine the wineserver closes an ended server's sockets a moment
    // after the process is gone; the next server binds the port exclusively
    // and would find it still taken.
    if (on_windows() && has_management()) {
        // Its result is ignored: after 10 s status_ is returned all the same.
        eventually(management_port_free, 10s);
    }
    return status_;
}

::testing::AssertionResult up_with_management(agent_run& agent,
                                              const std::vector<std::string>& args) {
    // Waits up to 10 s for an earlier server's port to be let go, so a failure here points at a
    // program that keeps it.
    if (!eventually(management_port_free, 10s)) {
        return ::testing::AssertionFailure()
               << "port " << management_port << " stays held by another program";
    }
    agent.start_and_wait(args);
    // start_and_wait also accepts a server whose management listener failed to bind; this check
    // does not.
    if (!agent.has_management()) {
        return ::testing::AssertionFailure()
               << "port " << management_port << " is held by another server\n"
               << agent.log();
    }
    return ::testing::AssertionSuccess();
}

// source, when given, fixes the local address, with port 0 letting the system pick the port. A
// failed connect leaves fd_ at -1, which send and receive_some treat as no connection.
tcp_client::tcp_client(int port, const std::string& source, const std::string& host) {
    sockaddr_storage address;
    const socklen_t length = socket_address(host, port, &address);
    fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        sockaddr_storage local;
        const socklen_t local_length = socket_address(source, 0, &local);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), local_length);
    }
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

tcp_client::~tcp_client() {
    close();
}

tcp_client::tcp_client(tcp_client&& other) noexcept
    : fd_(other.fd_), received_(std::move(other.received_)) {
    // The moved-from client gets -1, so only one object ever closes the socket; move assignment
    // closes the target's own socket first.
    other.fd_ = -1;
}

tcp_client& tcp_client::operator=(tcp_client&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        received_ = std::move(other.received_);
        other.fd_ = -1;
    }
    return *this;
}

void tcp_client::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return instead of SIGPIPE, and any error just stops the sending.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

tcp_client::outcome_t tcp_client::receive_some(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A client without a socket or without time left reports timed_out; a poll that ended empty is
    // reported as received, so the next call reaches this test.
    if (fd_ < 0 || left.count() <= 0) {
        return outcome_t::timed_out;
    }
    pollfd one{fd_, POLLIN, 0};
    if (poll(&one, 1, static_cast<int>(left.count())) <= 0) {
        return outcome_t::received;  // nothing yet: the caller tests and waits again
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    // 0 is the peer's close; an error counts as closed too.
    if (n <= 0) {
        return outcome_t::closed;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return outcome_t::received;
}

bool tcp_client::read_until(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Bytes already received from earlier calls count. After a close or a timeout the buffer is
    // checked once more.
    while (received_.find(text) == std::string::npos) {
        if (receive_some(end) != outcome_t::received) {
            return received_.find(text) != std::string::npos;
        }
    }
    return true;
}

bool tcp_client::wait_closed(std::chrono::milliseconds limit) {
    if (fd_ < 0) {
        return false;  // never connected, or closed by this side: no close seen
    }
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        switch (receive_some(end)) {
            case outcome_t::closed:
                return true;
            case outcome_t::timed_out:
                return false;
            case outcome_t::received:
                break;
        }
    }
}

void tcp_client::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void tcp_client::reset() {
    if (fd_ >= 0) {
        // Linger on with a time of 0 makes close send a reset instead of the normal ending.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close();
    }
}

// Counts the entries of /proc/pid/fd; a process that is gone gives 0, and an error mid-way gives
// the count so far.
int count_fds(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// /proc/pid/task has one entry per thread; counted the same way as descriptors.
int count_threads(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

program_result_t run_program(const std::string& path, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
    program_result_t result;
    int out_pipe[2];
    int err_pipe[2];
    // The pipes are close-on-exec; dup2 clears that only on descriptors 1 and 2, so the program
    // gets just those ends.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    // Built before the fork: the child only duplicates descriptors and execs.
    std::vector<std::string> command = command_for(path, args);
    std::vector<char*> argv = argv_of(command);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends were closed just above, so a read returns 0 once every holder of the
    // write ends has closed them.
    auto end = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // After a failed fork nothing is read.
    int open_count = pid > 0 ? 2 : 0;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Reading stops at limit or on a poll error; the output read so far is kept.
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (pid <= 0) {
        return result;
    }
    int status = 0;
    // The exit is awaited only for what is left of limit. Past that the child is killed and
    // reaped, and the result carries no status from this run.
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                end - std::chrono::steady_clock::now()));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

// Gives each engine a fresh port and writes its configuration line, then starts the server. It
// waits until every engine listens and the start-up scan is done. The ports come back in the order
// of engines.
std::vector<int> serve(agent_run& agent, const std::vector<engine_spec_t>& engines) {
    std::vector<int> ports;
    for (const engine_spec_t& engine : engines) {
        ports.push_back(free_port());
        agent.add_engine(engine.name, ports.back(), engine.args);
    }
    agent.start_and_wait();
    for (const engine_spec_t& engine : engines) {
        EXPECT_TRUE(agent.wait_console("Engine (" + engine.name + ") waiting for connections"))
            << engine.name << "\n"
            << agent.log();
    }
    // The start-up scan holds the busy flag that a query waits for.
    EXPECT_TRUE(agent.wait_log("<<< Engine scan done"));
    return ports;
}

// isready must bring readyok within the default wait, so the engine is known to answer. clear then
// drops that exchange, so received() holds only what follows.
tcp_client served_client(int port, const std::string& source, const std::string& host) {
    tcp_client client(port, source, host);
    EXPECT_TRUE(client.connected()) << source;
    client.send("isready\n");
    EXPECT_TRUE(client.read_until("readyok\n")) << source << ": " << client.received();
    client.clear();
    return client;
}

std::string id_prefix(const std::string& server_ip, const std::string& engine) {
    return "id name QAV_X64WIN_" + server_ip + "_" + engine + "##";
}

// Lines of 64 bytes: a label with a six-digit counter, padded with x to 63, then \n. The text is
// cut to size and its last byte made \n, so size 100 gives one full line and 36 bytes ending in
// \n.
std::string big_pattern(std::size_t size) {
    std::string out;
    char line[80];
    for (std::size_t k = 0; out.size() < size; ++k) {
        int n = std::snprintf(line, sizeof(line), "info string big %06zu ", k % 1000000);
        std::string text(line, static_cast<std::size_t>(n));
        text.resize(63, 'x');
        out += text + "\n";
    }
    out.resize(size);
    out.back() = '\n';
    return out;
}

// Standard output and standard error both go into one temporary file, so output() shows them
// interleaved as written; the file is removed by the destructor.
background_program::background_program(const std::string& path,
                                       const std::vector<std::string>& args) {
    std::string pattern = "/tmp/agent_e2e_program_XXXXXX";
    int out = mkstemp(&pattern[0]);
    if (out < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    output_path_ = pattern;
    std::vector<std::string> command = command_for(path, args);
    std::vector<char*> argv = argv_of(command);
    pid_ = fork();
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(out);
    // The parent's copy of the output file was closed just above; the child keeps it as
    // descriptors 1 and 2.
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
}

background_program::~background_program() {
    end();
    std::remove(output_path_.c_str());
}

std::string background_program::output() const {
    return read_file(output_path_);
}

bool background_program::wait_output(const std::string& text,
                                      std::chrono::milliseconds limit) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, limit);
}

// Returns -1000 while the program still runs after limit, else its exit code or negated signal.
int background_program::wait_exit(std::chrono::milliseconds limit) {
    eventually(
        [&] {
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                pid_ = -1;
            }
            return pid_ <= 0;
        },
        limit);
    return pid_ > 0 ? -1000 : status_;
}

// Kills and reaps the program so no zombie remains; a later wait_exit returns the status kept
// here.
void background_program::end() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        pid_ = -1;
    }
}

}  // namespace e2e
