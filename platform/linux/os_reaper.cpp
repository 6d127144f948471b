// Linux: the reaper, a small process that outlives the server by a moment
// and ends what the server's programs left running.
//
// Each program runs in a process group of its own and has the parent-death
// signal, but that signal reaches the program only: a wrapper script that
// does not exec its engine, or an engine with helpers, leaves processes
// that would run on after the server is killed outright. So the server
// tells the reaper each group it starts and each it has finished with,
// through a pipe whose only writer is the server. When the server ends, in
// any way, the pipe reaches its end, and the reaper sends SIGKILL to every
// group still on its list, then exits.
//
// The reaper is forked before the server starts any thread, and does only
// system calls: read, kill, close_range and _exit.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "os_command_internal.h"

namespace {

// One message: a group started (add) or finished with (remove).
struct reaper_record_t {
    std::int32_t add;
    std::int32_t group;
};

// Every client's engine of full tables, with room to spare.
constexpr int reaper_groups_max = 4096;

std::mutex reaper_lock;
int reaper_fd = -1;  // the server's end of the pipe, -1 without a reaper

// Reads one whole record; false at the end of the pipe.
bool read_record(int fd, reaper_record_t* record) {
    char* at = reinterpret_cast<char*>(record);
    std::size_t left = sizeof(*record);
    while (left > 0) {
        ssize_t n = read(fd, at, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void run_reaper(int fd) {
    // Nothing of the server's stays open here: not its ports, not its log.
    if (fd > 0) {
        close_range(0, static_cast<unsigned>(fd) - 1, 0);
    }
    close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
    pid_t groups[reaper_groups_max];
    int count = 0;
    reaper_record_t record;
    while (read_record(fd, &record)) {
        if (record.add != 0) {
            if (count < reaper_groups_max) {
                groups[count++] = record.group;
            }
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (groups[i] == record.group) {
                groups[i] = groups[--count];
                break;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        kill(-groups[i], SIGKILL);
    }
    _exit(0);
}

void send_record(bool add, pid_t group) {
    const reaper_record_t record{add ? 1 : 0, static_cast<std::int32_t>(group)};
    std::lock_guard<std::mutex> hold(reaper_lock);
    if (reaper_fd < 0) {
        return;
    }
    // Smaller than PIPE_BUF: written whole or not at all (a full pipe drops it).
    while (write(reaper_fd, &record, sizeof(record)) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool start_reaper() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[1]);
        run_reaper(ends[0]);
    }
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        return false;
    }
    // A reaper that stopped reading must not hold up a program's start.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    std::lock_guard<std::mutex> hold(reaper_lock);
    reaper_fd = ends[1];
    return true;
}

void reaper_add_group(pid_t group) {
    send_record(true, group);
}

void reaper_remove_group(pid_t group) {
    send_record(false, group);
}
