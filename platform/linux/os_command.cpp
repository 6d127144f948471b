// Linux: the command interpreter, without any shell.
//
// A line is split at each " && " outside double quotes into commands that
// run in order until one returns a status other than 0. "cd" (with or
// without "/d") changes the directory that the rest of this line uses;
// the server's own working directory never changes (a child gets its
// directory through posix_spawn's chdir action). "copy" copies in
// the kernel, and writes nothing onto an unchanged earlier copy. Any other
// command starts a program (os_spawn.cpp); no shell ever sees the text, so
// ";", "|", "$(...)" and "*" reach the program unchanged. Double quotes
// group words as they do for cmd: a quoted name may hold blanks, "&" and
// the like, and the quotes are dropped.
//
// Statuses: the program's exit status; minus the signal number when a signal
// ended it; 9009 when it cannot be started; 1 for a failed "cd" or "copy", a
// redirection that cannot be opened or bound, or a command that cannot be
// parsed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "os_command_internal.h"
#include "platform/platform.h"

namespace {

constexpr char command_separator[] = " && ";

// "cd DIR" or "cd /d DIR" (the switch changes the drive too on Windows).
int run_cd(std::string& dir, const std::string& command) {
    // The directory is the rest of the command, blanks included; as with
    // cmd, double quotes around it or in it are not part of it.
    std::string target = command_trimmed(command.substr(2));
    if (target.size() > 2 && command_switch_is(target.substr(0, 2), 'd') &&
        (target[2] == ' ' || target[2] == '\t')) {
        target = command_trimmed(target.substr(3));
    }
    target.erase(std::remove(target.begin(), target.end(), '"'), target.end());
    if (target.empty()) {
        return 0;
    }
    std::string path = command_path(dir, target);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return command_failed(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return command_failed(ENOTDIR);
    }
    if (access(path.c_str(), X_OK) != 0) {
        return command_failed(errno);
    }
    dir = path;
    return 0;
}

int run_one(std::string& dir, const std::string& command, os_command_run_t* run) {
    std::vector<std::string> words = command_words(command);
    if (words.empty()) {
        return command_failed(EINVAL);
    }
    if (words[0] == "cd") {
        return run_cd(dir, command);
    }
    if (words[0] == "copy") {
        return run_copy(dir, words);
    }
    return run_program(dir, words, run);
}

}  // namespace

int os_run_command(const std::string& line, os_command_run_t* run) {
    if (command_trimmed(line).empty()) {
        return 0;
    }
    std::string dir;  // empty: the server's working directory
    std::size_t begin = 0;
    int status = 0;
    for (;;) {
        std::size_t end = command_find_unquoted(line, command_separator, begin);
        std::string command = command_trimmed(
            line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        status = run_one(dir, command, run);
        if (status != 0 || end == std::string::npos) {
            return status;
        }
        begin = end + sizeof(command_separator) - 1;
    }
}
