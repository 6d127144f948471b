// The machine as the benchmark sees it: owned descriptors, /proc, and the processes it starts.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_stats.h"

struct fd_t {
    int fd = -1;

    fd_t() = default;
    explicit fd_t(int value) : fd(value) {}
    fd_t(const fd_t&) = delete;
    fd_t& operator=(const fd_t&) = delete;
    fd_t(fd_t&& other) noexcept : fd(other.fd) { other.fd = -1; }
    fd_t& operator=(fd_t&& other) noexcept {
        if (this != &other) {
            reset(other.fd);
            other.fd = -1;
        }
        return *this;
    }
    ~fd_t() { reset(); }

    bool valid() const { return fd >= 0; }
    void reset(int value = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = value;
    }
};

std::string read_file(const std::string& path);
int count_fds(pid_t pid);
int count_threads(pid_t pid);
// The processes whose parent is pid (this kernel has no /proc/PID/task/TID/children).
std::vector<pid_t> children_of(pid_t parent);
// The children a server started for its clients (engines, relays): its children less those
// that run its own executable, such as the agent's reaper, which lives as long as the server.
std::vector<pid_t> programs_of(pid_t server);

// What each live thread of some processes has used so far, by thread id: CPU seconds from the
// scheduler's nanosecond counters (the tick counters of /proc/PID/stat are too coarse here) and
// context switches (each one a wake-up of a blocked thread or a preemption).
struct thread_usage_t {
    double cpu_s = 0;
    long switches = 0;
};
using usage_snapshot_t = std::map<pid_t, thread_usage_t>;

usage_snapshot_t usage_snapshot(const std::vector<pid_t>& pids);
// What was used between two snapshots: a thread in both counts its difference, a thread that
// started in between all it has used. A thread that ended in between is lost; the windows
// measured keep their threads.
thread_usage_t usage_between(const usage_snapshot_t& before, const usage_snapshot_t& after);
long rss_kib(pid_t pid);
long pss_kib(pid_t pid);
// True when a TCP socket listens on the port (any local address).
bool port_listening(int port);

// Standard streams of a started process: a descriptor, else a file path, else /dev/null.
struct streams_t {
    int in_fd = -1;
    int out_fd = -1;
    std::string out_path;
    std::string err_path;
};

// Starts argv[0] with argv in dir (empty: ours). The program starts with default signal
// actions and an empty mask, and holds none of our descriptors. -1 when it cannot start.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& dir,
                    const streams_t& streams);
// Reaps a child that is expected to end by itself; after limit_ms it is killed.
// Returns the wait status.
int reap_process(pid_t pid, long limit_ms);

// A long-lived server started by the benchmark: once its own children (the engines, the
// per-connection relays) have gone, it is stopped with SIGTERM and reaped, killed if it lingers.
struct server_process_t {
    pid_t pid = -1;

    server_process_t() = default;
    server_process_t(const server_process_t&) = delete;
    server_process_t& operator=(const server_process_t&) = delete;
    ~server_process_t() { stop(); }

    void stop() {
        if (pid <= 0) {
            return;
        }
        eventually([&] { return programs_of(pid).empty(); }, 10000);
        kill(pid, SIGTERM);
        reap_process(pid, 5000);
        pid = -1;
    }
};

struct temp_dir_t {
    std::string path;

    temp_dir_t() {
        char pattern[] = "/tmp/agent_bench_XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;
    ~temp_dir_t() {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};
