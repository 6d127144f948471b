/*
 * Measures and runs processes for the benchmark through Linux's /proc and posix_spawn. children_of
 * scans every numeric /proc entry and reads each stat line for its parent id; programs_of narrows
 * that list by comparing executables. usage_snapshot records per-thread CPU seconds and context
 * switches keyed by thread id, and usage_between subtracts two such snapshots. port_listening
 * reads the kernel's TCP tables, and spawn_process and reap_process start a program with chosen
 * streams and later collect its exit status.
 */
#include "bench/bench_system.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Lists a process's thread ids from the names under /proc/PID/task; a process that is gone or
// unreadable gives an empty list, because the first error ends the loop.
std::vector<pid_t> tasks_of(pid_t pid) {
    std::vector<pid_t> tasks;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        tasks.push_back(static_cast<pid_t>(std::atol(it->path().filename().c_str())));
    }
    return tasks;
}

// Counts the entries of a directory, giving 0 when it cannot be opened; this backs both the
// descriptor and the thread counts.
int count_entries(const std::string& path) {
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it(path, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace

// A file that cannot be opened yields an empty string, since its unopened buffer supplies no
// bytes.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int count_fds(pid_t pid) {
    return count_entries("/proc/" + std::to_string(pid) + "/fd");
}

int count_threads(pid_t pid) {
    return count_entries("/proc/" + std::to_string(pid) + "/task");
}

// The processes whose parent is pid (this kernel has no /proc/PID/task/TID/children).
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Skips entries such as "self" or "net"; only all-digit names are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = read_file("/proc/" + name + "/stat");
        // The command name in parentheses may itself hold blanks or ')', so the last ')' marks its
        // end; for "42 (a b) S 7 ..." the scan reads state 'S' and parent 7.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent) {
            children.push_back(static_cast<pid_t>(std::atol(name.c_str())));
        }
    }
    return children;
}

std::vector<pid_t> programs_of(pid_t server) {
    std::error_code error;
    const fs::path server_exe = fs::read_symlink("/proc/" + std::to_string(server) + "/exe", error);
    std::vector<pid_t> programs;
    for (pid_t child : children_of(server)) {
        std::error_code child_error;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", child_error);
        // A child is kept when either executable link cannot be read, so only a child proven to
        // run the server's own executable is left out.
        if (error || child_error || exe != server_exe) {
            programs.push_back(child);
        }
    }
    return programs;
}

usage_snapshot_t usage_snapshot(const std::vector<pid_t>& pids) {
    usage_snapshot_t snapshot;
    for (pid_t pid : pids) {
        for (pid_t task : tasks_of(pid)) {
            std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(task);
            // Thread ids are unique across the system, so threads of different processes never
            // share a key.
            thread_usage_t& usage = snapshot[task];
            // The first field of schedstat is time on the CPU in nanoseconds; "2500000000 ..."
            // becomes 2.5 seconds.
            usage.cpu_s = std::strtod(read_file(dir + "/schedstat").c_str(), nullptr) / 1e9;
            std::istringstream in(read_file(dir + "/status"));
            std::string line;
            while (std::getline(in, line)) {
                // Matches both the voluntary and the nonvoluntary lines, so the two counts are
                // summed.
                if (line.find("ctxt_switches:") != std::string::npos) {
                    usage.switches += std::atol(line.c_str() + line.find(':') + 1);
                }
            }
        }
    }
    return snapshot;
}

// What was used between two snapshots: a thread in both counts its difference, a thread that
// started in between all it has used. A thread that ended in between is lost; the windows
// measured keep their threads.
thread_usage_t usage_between(const usage_snapshot_t& before, const usage_snapshot_t& after) {
    thread_usage_t used;
    for (const auto& entry : after) {
        auto earlier = before.find(entry.first);
        bool known = earlier != before.end();
        used.cpu_s += entry.second.cpu_s - (known ? earlier->second.cpu_s : 0);
        used.switches += entry.second.switches - (known ? earlier->second.switches : 0);
    }
    return used;
}

namespace {

// A "Key:   N kB" value of a /proc file, in KiB; 0 when missing.
long kib_field(const std::string& path, const char* key) {
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        // The key includes its colon, and atol skips the blanks and stops at " kB": "VmRSS:
        // 1234 kB" gives 1234.
        if (line.compare(0, std::strlen(key), key) == 0) {
            return std::atol(line.c_str() + std::strlen(key));
        }
    }
    return 0;
}

}  // namespace

long rss_kib(pid_t pid) {
    return kib_field("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

long pss_kib(pid_t pid) {
    return kib_field("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
}

// True when a TCP socket listens on the port (any local address).
bool port_listening(int port) {
    char needle[16];
    // The tables show a local port as four uppercase hex digits after a colon; port 53350 becomes
    // ":D066 ", and the trailing blank stops ":D066" from matching a longer field.
    std::snprintf(needle, sizeof(needle), ":%04X ", port);
    // The agent listens on a dual-stack IPv6 socket where it can, socat and HAProxy on IPv4.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_file(table));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is LISTEN; the blank appended to the local field lets the needle's trailing
            // blank match at its end.
            if (state == "0A" && (local + " ").find(needle) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// Starts argv[0] with argv in dir (empty: ours). The program starts with default signal
// actions and an empty mask, and holds none of our descriptors. -1 when it cannot start.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& dir,
                    const streams_t& streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
    const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (streams.in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.in_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (streams.out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.out_fd, 1);
    } else {
        const char* path = streams.out_path.empty() ? "/dev/null" : streams.out_path.c_str();
        posix_spawn_file_actions_addopen(&actions, 1, path, write_flags, 0644);
    }
    const char* err = streams.err_path.empty() ? "/dev/null" : streams.err_path.c_str();
    posix_spawn_file_actions_addopen(&actions, 2, err, write_flags, 0644);
    // Closes every inherited descriptor from 3 up, after the dup2 actions have already placed the
    // wanted ones on 0 and 1.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // The mask is copied here while still empty; the three signals added next go only into the set
    // restored to default actions.
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // posix_spawn takes non-const pointers; the strings in argv outlive the call.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, and pid is meaningful only
    // when it returns 0.
    int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Reaps a child that is expected to end by itself; after limit_ms it is killed.
// Returns the wait status.
int reap_process(pid_t pid, long limit_ms) {
    int status = 0;
    // Polls with WNOHANG every 20 ms; a stop request also ends the wait early, so the child is
    // then killed.
    bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
    if (!done) {
        kill(pid, SIGKILL);
        // Retries a blocking wait interrupted by a signal, so the killed child is always reaped.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return status;
}
