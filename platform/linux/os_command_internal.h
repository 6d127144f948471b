// Linux: what the pieces of the command interpreter share. The interpreter
// itself (os_command.cpp) splits a line and runs its commands; the line's
// words come from os_command_line.cpp, "copy" from os_copy.cpp, programs
// from os_spawn.cpp, and os_running_programs.cpp knows which files run.
// Private to platform/linux.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct os_command_run_t;

constexpr int status_failed = 1;
constexpr int status_not_started = 9009;

// Sets the last error and gives the status of a failed built-in command.
int command_failed(int err);

// The text without the blanks and tabs at either end.
std::string command_trimmed(const std::string& text);
// The blank- or tab-separated words of one command, as cmd reads them: a
// double quote starts or ends a quoted stretch, in which blanks belong to
// the word; the quotes themselves are not part of it.
std::vector<std::string> command_words(const std::string& text);
// The first position at or after from where what stands outside quotes;
// std::string::npos when there is none.
std::size_t command_find_unquoted(const std::string& text, const std::string& what,
                                  std::size_t from);
// Whether word is the switch "/x" for this lower-case letter, in either case.
bool command_switch_is(const std::string& word, char letter);
// A path as the server sees it. An empty dir is the server's working
// directory.
std::string command_path(const std::string& dir, const std::string& path);

// "copy [/Y] SOURCE TARGET" as words, in the line's current directory.
int run_copy(const std::string& dir, const std::vector<std::string>& words);
// A program with its arguments and redirections, in dir; its status. The
// run record, when given, can end the program meanwhile.
int run_program(const std::string& dir, const std::vector<std::string>& words,
                os_command_run_t* run);

// The reaper (os_reaper.cpp): started once, before any thread, it ends
// every process group still on its list when the server ends.
bool start_reaper();
// A program's group, told to the reaper when it starts and when the server
// has finished with it; nothing happens while no reaper runs.
void reaper_add_group(pid_t group);
void reaper_remove_group(pid_t group);

// Programs started by the interpreter, by (device, inode), while they run.
// A copy onto one of them is refused: for a script the kernel would not.
std::unique_lock<std::mutex> hold_running_programs();
// Whether the file runs; the caller holds hold_running_programs().
bool program_running_locked(const struct stat& st);

// Marks one program as running for the life of the object.
struct running_mark_t {
    bool marked = false;
    std::pair<dev_t, ino_t> key{};

    running_mark_t() = default;
    running_mark_t(const running_mark_t&) = delete;
    running_mark_t& operator=(const running_mark_t&) = delete;
    ~running_mark_t();
    void mark(const struct stat& st);
};
