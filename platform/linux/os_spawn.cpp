// Linux: the interpreter starts a program with vfork and exec: the server
// is multi-threaded and large, so a copying fork is out, and no shell ever
// sees the text. Its input and output may be redirected to files or to
// named pipes.
//
// Each program gets a process group of its own and the parent-death signal
// SIGKILL, both set in the child before exec: the group lets a run record
// end the program with whatever it started, and the signal ends the program
// when the thread that started it ends, also when the whole server is
// killed. The reaper (os_reaper.cpp) ends the rest of the group then. That thread waits for the program, so it lives as long as the
// program does.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os_command_internal.h"
#include "os_pipes_internal.h"
#include "platform/platform.h"

extern char** environ;

// One run of a command line: the program it runs now, for a thread that
// ends it.
struct os_command_run_t {
    std::mutex lock;
    std::condition_variable ended;
    pid_t group = 0;             // the running program's process group, 0 when none runs
    bool end_requested = false;  // no program of this run may start any more
};

namespace {

// A child that another thread is just starting may still hold a copy of a
// freshly written file's descriptor; exec of that file then fails with
// ETXTBSY for a moment. This many retries, 2 ms apart, cover that moment.
constexpr int spawn_busy_retries = 10;

// What the child does between vfork and exec.
struct child_plan_t {
    const char* dir = nullptr;  // null: the server's working directory
    int input_fd = -1;          // becomes standard input, when set
    int output_fd = -1;         // becomes standard output, when set
    int report_fd = -1;         // where an exec failure's error number goes
    const char* path = nullptr;
    char* const* argv = nullptr;
};

// Runs in the child, which shares the parent's memory until exec: system
// calls only, no allocation, no locks. All signals are blocked on entry.
[[noreturn]] void run_child(const child_plan_t* plan) {
    // The server ignores SIGPIPE; exec keeps ignored signals ignored, so
    // they go back to their default here (handlers go by themselves).
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof(default_action));
    default_action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            sigaction(number, &default_action, nullptr);
        }
    }
    int error = 0;
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        (plan->dir != nullptr && chdir(plan->dir) != 0) ||
        (plan->input_fd >= 0 && dup2(plan->input_fd, 0) < 0) ||
        (plan->output_fd >= 0 && dup2(plan->output_fd, 1) < 0)) {
        error = errno;
    } else {
        // Only the standard streams go to the program; the report pipe
        // closes by itself at exec.
        if (plan->report_fd > 3) {
            close_range(3, static_cast<unsigned>(plan->report_fd) - 1, 0);
        }
        close_range(static_cast<unsigned>(plan->report_fd) + 1, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(plan->path, plan->argv, environ);
        error = errno;
    }
    while (write(plan->report_fd, &error, sizeof(error)) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Kept apart so that nothing of a larger frame lives across the vfork.
pid_t start_child(const child_plan_t* plan) {
    pid_t pid = vfork();
    if (pid == 0) {
        run_child(plan);
    }
    return pid;
}

// Starts the program; its pid, or -1 with the error number in *error. The
// child reports a failed exec through a pipe that a successful exec closes.
pid_t spawn(child_plan_t plan, int* error) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    owned_fd_t report_read(report[0]);
    owned_fd_t report_write(report[1]);
    if (report_write.fd <= 2) {
        // Above the standard streams, which the child sets up.
        report_write.reset(fcntl(report_write.fd, F_DUPFD_CLOEXEC, 3));
        if (!report_write.valid()) {
            *error = errno;
            return -1;
        }
    }
    plan.report_fd = report_write.fd;
    // No handler of the server may run in the child while it shares the
    // server's memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = start_child(&plan);
    const int start_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        *error = start_error;
        return -1;
    }
    report_write.reset();
    int child_error = 0;
    ssize_t n;
    do {
        n = read(report_read.fd, &child_error, sizeof(child_error));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(child_error))) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *error = child_error;
        return -1;
    }
    return pid;
}

// Moves a descriptor above 0, 1 and 2, so that the child's dup2 actions
// cannot overwrite one another; false with last error set on failure.
bool above_stdio(owned_fd_t& fd) {
    if (!fd.valid() || fd.fd > 2) {
        return true;
    }
    int moved = fcntl(fd.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        os_set_last_error(errno);
        return false;
    }
    fd.reset(moved);
    return true;
}

// One redirection as written: "<" or ">" and the name after it.
struct redirection_t {
    const std::string* name = nullptr;
    owned_fd_t fd;
};

bool open_redirections(const std::string& dir, redirection_t* input, redirection_t* output) {
    os_pipe_binding_t bindings[2];
    redirection_t* bound[2] = {};
    std::size_t count = 0;
    redirection_t* both[2] = {input, output};
    for (redirection_t* r : both) {
        if (r->name == nullptr) {
            continue;
        }
        bool reads = r == input;
        if (os_is_pipe_name(r->name->c_str())) {
            bindings[count].name = r->name->c_str();
            bindings[count].program_reads = reads;
            bound[count++] = r;
            continue;
        }
        std::string path = command_path(dir, *r->name);
        int flags = reads ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        r->fd.reset(open(path.c_str(), flags, 0666));
        if (!r->fd.valid()) {
            os_set_last_error(errno);
            return false;
        }
    }
    if (!os_bind_pipes(bindings, count)) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        bound[i]->fd = std::move(bindings[i].program_end);
    }
    return above_stdio(input->fd) && above_stdio(output->fd);
}

// Waits for the program's end. The program is reaped only after the run
// record has let go of it: until then its pid, and so its process group,
// cannot be given to another process.
int wait_for(pid_t pid, os_command_run_t* run) {
    siginfo_t info;
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (run != nullptr) {
        std::lock_guard<std::mutex> hold(run->lock);
        run->group = 0;
        run->ended.notify_all();
    }
    // What the program left running in its group ends with it.
    kill(-pid, SIGKILL);
    reaper_remove_group(pid);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            return command_failed(errno);
        }
    }
    if (WIFSIGNALED(wstatus)) {
        return -WTERMSIG(wstatus);
    }
    return WEXITSTATUS(wstatus);
}

}  // namespace

int run_program(const std::string& dir, const std::vector<std::string>& words,
                os_command_run_t* run) {
    std::vector<const std::string*> args;
    redirection_t input;
    redirection_t output;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "<" && words[i] != ">") {
            args.push_back(&words[i]);
            continue;
        }
        redirection_t& r = words[i] == "<" ? input : output;
        if (i + 1 == words.size() || r.name != nullptr) {
            return command_failed(EINVAL);
        }
        r.name = &words[++i];
    }
    if (args.empty()) {
        return command_failed(EINVAL);
    }
    const std::string& program = *args[0];
    // Marked before the pipes are bound, so that a server end that sees its
    // connect complete also sees a copy onto the program refused.
    running_mark_t mark;
    struct stat st;
    int not_found_error = 0;
    if (stat(command_path(dir, program).c_str(), &st) != 0) {
        not_found_error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        not_found_error = EACCES;
    } else {
        mark.mark(st);
    }
    bool found = not_found_error == 0;
    // The redirections are opened even when the program is missing, so a
    // pipe's server end sees its connect complete and then the end of the
    // output, as with cmd.
    if (!open_redirections(dir, &input, &output)) {
        return status_failed;
    }
    if (!found) {
        os_set_last_error(not_found_error);
        return status_not_started;
    }

    if (run != nullptr) {
        std::lock_guard<std::mutex> hold(run->lock);
        if (run->end_requested) {
            return command_failed(ECANCELED);
        }
    }
    // The path is taken after the child's chdir: a bare name is the file in
    // the current directory, never one on PATH.
    std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    std::vector<char*> argv;
    for (const std::string* a : args) {
        argv.push_back(const_cast<char*>(a->c_str()));
    }
    argv.push_back(nullptr);
    child_plan_t plan;
    plan.dir = dir.empty() ? nullptr : dir.c_str();
    plan.input_fd = input.fd.fd;
    plan.output_fd = output.fd.fd;
    plan.path = path.c_str();
    plan.argv = argv.data();
    pid_t pid = -1;
    int error = 0;
    for (int attempt = 0;; ++attempt) {
        pid = spawn(plan, &error);
        if (pid >= 0 || error != ETXTBSY || attempt == spawn_busy_retries) {
            break;
        }
        timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // The program holds its own copies now; ours must go for EOF to work.
    input.fd.reset();
    output.fd.reset();
    if (pid < 0) {
        os_set_last_error(error);
        return status_not_started;
    }
    reaper_add_group(pid);
    if (run != nullptr) {
        std::lock_guard<std::mutex> hold(run->lock);
        run->group = pid;
        if (run->end_requested) {
            kill(-pid, SIGKILL);  // asked to end while it was starting
        }
    }
    return wait_for(pid, run);
}

std::shared_ptr<os_command_run_t> os_new_command_run() {
    return std::make_shared<os_command_run_t>();
}

bool os_end_command_run(os_command_run_t* run, int grace_ms) {
    std::unique_lock<std::mutex> hold(run->lock);
    run->end_requested = true;
    const pid_t group = run->group;
    if (group == 0) {
        return false;
    }
    kill(-group, SIGTERM);
    if (!run->ended.wait_for(hold, std::chrono::milliseconds(grace_ms),
                             [&] { return run->group != group; })) {
        kill(-group, SIGKILL);
    }
    return true;
}
