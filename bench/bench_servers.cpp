/*
 * Starts the servers the benchmark compares and the helpers that talk to them. start_servers fills
 * the two global engines with names, paths and six distinct free ports, starts one socat relay per
 * engine, waits for the fixed management port if another process holds it, then starts the agent
 * with a configuration and policy it writes itself, and last HAProxy, whose failure only skips
 * rows. The phases later use set_agent_policy to swap the policy file and have the agent rescan
 * it, and server_of and settle to find each target's server process and wait for its children to
 * end between samples.
 */
#include "bench/bench_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench/bench_links.h"
#include "bench/bench_options.h"
#include "bench/bench_report.h"

// Filled in by start_servers; the phases and the helpers below read them afterwards.
engine_t stockfish_engine;
engine_t scripted_engine;

namespace {

namespace fs = std::filesystem;

// A port that is free on all local addresses now, below the kernel's range for outgoing
// connections (32768 and up), so that no client connection takes it before the server binds it.
int free_port() {
    // Seeded once from the process id and the clock so two runs started together draw different
    // ports; being static, the sequence continues across calls instead of restarting.
    static unsigned seed =
        static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(now_us());
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // The remainder runs 0 to 11999, so the port lies in 20000 to 31999; e.g. a remainder of
        // 11999 gives 31999, still below 32768.
        int port = 20000 + static_cast<int>((seed >> 8) % 12000);
        fd_t sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Binding to INADDR_ANY succeeds only when no local address has the port bound.
        if (bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return port;
        }
    }
    // Zero after 200 failed draws; start_servers treats it as a failure to start.
    return 0;
}

}  // namespace

// Splits on any run of whitespace: "a  b\n" gives {"a", "b"}, and blank text gives an empty
// vector.
std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

namespace {

bool start_socat(server_process_t* process, const engine_t& engine, const std::string& root) {
    std::string listen =
        "TCP-LISTEN:" + std::to_string(engine.socat_port) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string exec = std::string("EXEC:") + engine.path;
    // Engine arguments follow a space inside the EXEC address; an engine without arguments gets
    // none.
    if (engine.args[0] != '\0') {
        exec += std::string(" ") + engine.args;
    }
    streams_t streams;
    streams.err_path = root + "/socat_" + engine.name + ".txt";
    process->pid = spawn_process({opts.socat, listen, exec}, "", streams);
    // True only when the process started and its port listens within 10000 ms.
    return process->pid > 0 && eventually([&] { return port_listening(engine.socat_port); }, 10000);
}

// Places an engine as <dir>/<name>/<name>.exe and returns its configuration line.
std::string place_engine(const std::string& dir, const engine_t& engine) {
    fs::create_directories(dir + "/" + engine.name);
    fs::copy_file(engine.path, dir + "/" + engine.name + "/" + engine.name + ".exe",
                  fs::copy_options::overwrite_existing);
    std::string args = engine.args;
    // e.g. "--big=1048576 --many=1000" becomes "--big=1048576:--many=1000", giving the line
    // "scripted <port> scripted.exe --big=1048576:--many=1000".
    std::replace(args.begin(), args.end(), ' ', ':');
    return std::string(engine.name) + " " + std::to_string(engine.agent_port) + " " + engine.name +
           ".exe" + (args.empty() ? "" : " " + args) + "\n";
}

bool start_agent(servers_t* servers) {
    const std::string& dir = servers->agent_dir;
    std::ofstream conf(dir + "/orvane_agent.conf");
    conf << place_engine(dir, stockfish_engine) << place_engine(dir, scripted_engine);
    // Closed before the agent starts, so the configuration is complete when read.
    conf.close();
    std::ofstream(dir + "/orvane_agent.policy") << agent_base_policy();
    streams_t streams;
    streams.out_path = dir + "/console.txt";
    streams.err_path = dir + "/stderr.txt";
    servers->agent.pid = spawn_process({opts.agent}, dir, streams);
    if (servers->agent.pid <= 0) {
        return false;
    }
    // Up: both engines listen, and the management listener listens or has failed because
    // another server holds its port.
    bool up = eventually(
        [&] {
            std::string console = read_file(dir + "/console.txt");
            std::string log = read_file(dir + "/OrvaneAgentErr.log");
            bool engines = port_listening(stockfish_engine.agent_port) &&
                           port_listening(scripted_engine.agent_port);
            bool management = console.find("[MGMT] waiting for connections") != std::string::npos;
            // Stored on every poll, so after a timeout it keeps the last poll's answer, which
            // start_servers then reports as the query row being skipped.
            servers->management = management;
            // Both engine ports must listen; management counts as settled when it listens or
            // logged its socket error, so a held management port does not stall startup.
            return engines && (management || log.find("ERROR on mgmt socket") != std::string::npos);
        },
        15000);
    return up;
}

// HAProxy in TCP mode: one port to the agent, which gets a version 2 PROXY header from the
// balancer's address, and one to socat, which gets the bytes alone.
bool start_haproxy(servers_t* servers, int agent_front, int socat_front) {
    // HAProxy is optional: without it only the balancer rows are skipped.
    if (access(opts.haproxy.c_str(), X_OK) != 0) {
        note("HAProxy (" + opts.haproxy + ") is missing: the rows through it are skipped");
        return false;
    }
    const std::string config = servers->root.path + "/haproxy.cfg";
    std::ofstream out(config);
    out << "defaults\n"
           "    mode tcp\n"
           "    timeout connect 5s\n"
           "    timeout client 1h\n"
           "    timeout server 1h\n"
           "listen agent\n"
           "    bind 127.0.0.1:"
        << agent_front << "\n    server agent 127.0.0.1:" << stockfish_engine.agent_port
        << " source " << balancer_source << " send-proxy-v2\n"
        << "listen socat\n"
           "    bind 127.0.0.1:"
        << socat_front << "\n    server socat 127.0.0.1:" << stockfish_engine.socat_port << "\n";
    out.close();
    streams_t streams;
    streams.err_path = servers->root.path + "/haproxy.txt";
    // -db keeps HAProxy in the foreground, so the spawned pid is the process that serves.
    servers->haproxy.pid = spawn_process({opts.haproxy, "-f", config, "-db"}, "", streams);
    const bool up =
        servers->haproxy.pid > 0 &&
        eventually([&] { return port_listening(agent_front) && port_listening(socat_front); },
                   10000);
    if (!up) {
        note("HAProxy did not start: the rows through it are skipped");
        servers->haproxy.stop();
        return false;
    }
    // A copy of the stockfish engine with the front ports; its name is unchanged, so server_of
    // still maps its socat target to socat[0].
    servers->through_haproxy = stockfish_engine;
    servers->through_haproxy.agent_port = agent_front;
    servers->through_haproxy.socat_port = socat_front;
    return true;
}

}  // namespace

std::string agent_base_policy() {
    // e.g. "command scripted allow *\nproxy <balancer_source>\n": every command allowed to the
    // scripted engine, and the balancer's address accepted as a proxy.
    return std::string("command ") + scripted_engine.name + " allow *\nproxy " + balancer_source +
           "\n";
}

bool set_agent_policy(const servers_t& servers, const std::string& text) {
    if (!servers.management) {
        return false;
    }
    // The file is written first; the "scan" command then makes the agent read it again.
    std::ofstream(servers.agent_dir + "/orvane_agent.policy") << text;
    const std::int64_t deadline = seconds_from_now(30);
    link_t link = open_tcp(management_port, default_source, deadline);
    // The length of 11 keeps the NUL after "scanisdone" in the expected text, which converting the
    // literal alone would cut off. One 30 s deadline covers both connecting and waiting.
    return link.in.valid() && send_text(link, "scan") &&
           wait_text(link, std::string("scanisdone\0", 11), 1, deadline);
}

bool start_servers(servers_t* servers) {
    if (servers->root.path.empty()) {
        std::fprintf(stderr, "agent_bench: no temporary directory\n");
        return false;
    }
    // HAProxy is left out here and checked later, since its absence only skips rows.
    for (const std::string& path : {opts.agent, opts.test_engine, opts.stockfish, opts.socat}) {
        if (access(path.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "agent_bench: %s is missing (apt-get install stockfish socat)\n",
                         path.c_str());
            return false;
        }
    }
    copy_text(stockfish_engine.name, "stockfish");
    copy_text(stockfish_engine.path, opts.stockfish.c_str());
    copy_text(scripted_engine.name, "scripted");
    copy_text(scripted_engine.path, opts.test_engine.c_str());
    std::snprintf(scripted_engine.args, sizeof(scripted_engine.args), "--big=%ld --many=%ld",
                  opts.big_bytes, opts.many_lines);
    std::vector<int> ports;
    // Four ports for the engines behind socat and the agent, two for the HAProxy fronts; a
    // repeated draw is discarded and drawn again.
    while (ports.size() < 6) {
        int port = free_port();
        if (port == 0) {
            return false;
        }
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            ports.push_back(port);
        }
    }
    stockfish_engine.socat_port = ports[0];
    stockfish_engine.agent_port = ports[1];
    scripted_engine.socat_port = ports[2];
    scripted_engine.agent_port = ports[3];
    servers->agent_dir = servers->root.path + "/agent";
    fs::create_directories(servers->agent_dir);
    if (!start_socat(&servers->socat[0], stockfish_engine, servers->root.path) ||
        !start_socat(&servers->socat[1], scripted_engine, servers->root.path)) {
        std::fprintf(stderr, "agent_bench: socat did not start listening\n");
        return false;
    }
    // Another server (a test run, say) may hold the fixed management port for a while; ours
    // serves its engines either way, but only with the port can it answer the query row.
    if (port_listening(management_port)) {
        std::fprintf(stderr, "management port %d is in use; waiting up to 60 s for it\n",
                     management_port);
        // Goes on after 60 s even if the port is still held; start_agent then accepts the
        // management socket error.
        eventually([] { return !port_listening(management_port); }, 60000);
    }
    if (!start_agent(servers)) {
        std::fprintf(stderr, "agent_bench: the agent did not come up:\n%s\n",
                     read_file(servers->agent_dir + "/OrvaneAgentErr.log").c_str());
        return false;
    }
    if (!servers->management) {
        note("another server holds the management port: the query row is skipped");
    }
    // The result is ignored: the run continues without HAProxy, and measure_balancer skips its
    // rows when haproxy.pid is not positive.
    start_haproxy(servers, ports[4], ports[5]);
    return true;
}

pid_t server_of(const servers_t& servers, int target, const engine_t& engine) {
    if (target == via_agent) {
        return servers.agent.pid;
    }
    if (target == via_socat) {
        // By name: the rows through HAProxy use a copy of the stockfish engine.
        return servers.socat[std::strcmp(engine.name, stockfish_engine.name) == 0 ? 0 : 1].pid;
    }
    // The direct target has no server process, so settle has nothing to wait for.
    return -1;
}

// Waits until the server has no children left: the engines of earlier clients (agent) or the
// relays of earlier connections (socat) have ended, so one sample does not overlap the next.
void settle(const servers_t& servers, int target, const engine_t& engine) {
    pid_t server = server_of(servers, target, engine);
    if (server > 0) {
        // Returns after at most 10000 ms even if children remain, so a stuck child delays a sample
        // but does not stop the run.
        eventually([&] { return programs_of(server).empty(); }, 10000);
    }
}
