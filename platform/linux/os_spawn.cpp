// Linux: the interpreter starts a program with posix_spawn: the server is
// multi-threaded and large, so fork is out, and no shell ever sees the text.
// Its input and output may be redirected to files or to named pipes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "os_command_internal.h"
#include "os_pipes_internal.h"

extern char** environ;

namespace {

// A child that another thread is just starting may still hold a copy of a
// freshly written file's descriptor; exec of that file then fails with
// ETXTBSY for a moment. This many retries, 2 ms apart, cover that moment.
constexpr int spawn_busy_retries = 10;

struct spawn_actions_t {
    posix_spawn_file_actions_t actions;
    spawn_actions_t() { posix_spawn_file_actions_init(&actions); }
    spawn_actions_t(const spawn_actions_t&) = delete;
    spawn_actions_t& operator=(const spawn_actions_t&) = delete;
    ~spawn_actions_t() { posix_spawn_file_actions_destroy(&actions); }
};

struct spawn_attributes_t {
    posix_spawnattr_t attributes;
    spawn_attributes_t() { posix_spawnattr_init(&attributes); }
    spawn_attributes_t(const spawn_attributes_t&) = delete;
    spawn_attributes_t& operator=(const spawn_attributes_t&) = delete;
    ~spawn_attributes_t() { posix_spawnattr_destroy(&attributes); }
};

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

int wait_for(pid_t pid) {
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

int run_program(const std::string& dir, const std::vector<std::string>& words) {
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

    spawn_actions_t actions;
    if (!dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions.actions, dir.c_str());
    }
    if (input.fd.valid()) {
        posix_spawn_file_actions_adddup2(&actions.actions, input.fd.fd, 0);
    }
    if (output.fd.valid()) {
        posix_spawn_file_actions_adddup2(&actions.actions, output.fd.fd, 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
    // The server blocks its stop signals in every thread and ignores
    // SIGPIPE; the program starts with a clear mask and default actions.
    spawn_attributes_t attributes;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes.attributes, &signals);
    posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The path is taken after the child's chdir: a bare name is the file in
    // the current directory, never one on PATH.
    std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    std::vector<char*> argv;
    for (const std::string* a : args) {
        argv.push_back(const_cast<char*>(a->c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    for (int attempt = 0;; ++attempt) {
        rc = posix_spawn(&pid, path.c_str(), &actions.actions, &attributes.attributes, argv.data(),
                         environ);
        if (rc != ETXTBSY || attempt == spawn_busy_retries) {
            break;
        }
        timespec pause{0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // The program holds its own copies now; ours must go for EOF to work.
    input.fd.reset();
    output.fd.reset();
    if (rc != 0) {
        os_set_last_error(rc);
        return status_not_started;
    }
    return wait_for(pid);
}
