// The command interpreter: cd, &&, copy, programs, redirections and
// statuses, with small scripts written into a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

#include "platform/tests/platform_test_support.h"

// Passed to posix_spawn below, so the binary started outside the interpreter gets this process's
// environment.
extern char** environ;

namespace {

using namespace test_support;

// Returns an empty string when getcwd fails. The tests compare the text before and after running
// lines, so an unchanged directory shows up as two equal strings.
std::string cwd_now() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The pids of this process's children whose command name is comm.
std::vector<pid_t> children_named(const std::string& comm) {
    // Scans every numeric entry of /proc and keeps the entries whose parent pid is this process. A
    // program the interpreter starts directly, not through a shell, is found this way.
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A stat line reads like "4321 (cat) S 1000 ...". The name may itself hold blanks or ')',
        // so the last ')' is taken as the end of the name.
        std::string stat = read_file(entry.path() / "stat");
        std::size_t open = stat.find('(');
        std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        // After ") " come the state letter and the parent's pid.
        long parent = std::atol(stat.c_str() + close + 4);
        // With the line "4321 (cat) S 1000", close+1 is the blank, close+2 is 'S', close+3 is the
        // blank and close+4 is the start of "1000", the parent's pid.
        if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) {
            found.push_back(static_cast<pid_t>(std::atol(pid.c_str())));
        }
    }
    return found;
}

// Adds two helpers to the shared fixture. Every line runs with the scratch directory made current
// by a leading cd, because the interpreter never searches a path.
class command_test : public platform_fixture {
protected:
    // "cd <scratch dir> && " + rest.
    std::string in_dir(const std::string& rest) const { return "cd " + dir() + " && " + rest; }
    // Copies a real binary instead of a script, so the kernel treats the running copy as an
    // executable it refuses to write (ETXTBSY), not as a script read by an interpreter.
    void copy_cat_to(const fs::path& path) const {
        fs::copy_file("/bin/cat", path, fs::copy_options::overwrite_existing);
    }
};

// Each pwd.sh writes where.txt into the directory it runs in. Both the file's location and its
// content therefore show which directory the cd left current.
TEST_F(command_test, cd_sets_the_directory_of_the_rest_of_the_line) {
    const std::string pwd_script = "pwd -P > where.txt\n";
    write_script(dir_ / "pwd.sh", pwd_script);
    fs::create_directories(dir_ / "sub dir" / "deeper");
    write_script(dir_ / "sub dir" / "pwd.sh", pwd_script);
    write_script(dir_ / "sub dir" / "deeper" / "pwd.sh", pwd_script);
    std::string server_cwd = cwd_now();

    EXPECT_EQ(os_run_command(in_dir("pwd.sh")), 0);
    EXPECT_EQ(read_file(dir_ / "where.txt"), dir() + "\n");
    // A relative directory, with a blank in it, after the first cd.
    EXPECT_EQ(os_run_command(in_dir("cd sub dir && pwd.sh")), 0);
    EXPECT_EQ(read_file(dir_ / "sub dir" / "where.txt"), (dir_ / "sub dir").string() + "\n");
    // A trailing separator, as the server writes engine directories.
    EXPECT_EQ(os_run_command("cd " + dir() + "/sub dir/ && cd deeper && pwd.sh"), 0);
    EXPECT_EQ(read_file(dir_ / "sub dir" / "deeper" / "where.txt"),
              (dir_ / "sub dir" / "deeper").string() + "\n");

    // Each cd affected only the lines it ran in; the test process itself stayed where it was.
    EXPECT_EQ(cwd_now(), server_cwd);
}

TEST_F(command_test, a_failing_command_stops_the_line_with_its_status) {
    write_script(dir_ / "mark.sh", "touch marked\n");
    write_script(dir_ / "three.sh", "exit 3\n");
    write_file(dir_ / "plain.txt", "not a directory\n");
    struct case_t {
        std::string line;
        int status;
        bool marked;
    };
    // Each case gives the expected status and whether mark.sh ran. For example, "mark.sh &&
    // three.sh" runs both scripts and returns three.sh's 3 with the mark made, while "three.sh &&
    // mark.sh" stops after 3 with no mark.
    const case_t cases[] = {
        {"cd " + dir() + "/missing && mark.sh", 1, false},
        {"cd " + dir() + "/plain.txt && mark.sh", 1, false},
        {in_dir("three.sh && mark.sh"), 3, false},
        {in_dir("mark.sh && three.sh"), 3, true},
        {in_dir("cd . && mark.sh"), 0, true},
        {in_dir("mark.sh && "), 1, true},  // an empty command after &&
    };
    for (const case_t& c : cases) {
        // Cleared before each case, so a mark left by an earlier case cannot pass for this one.
        fs::remove(dir_ / "marked");
        EXPECT_EQ(os_run_command(c.line), c.status) << c.line;
        EXPECT_EQ(fs::exists(dir_ / "marked"), c.marked) << c.line;
    }
}

TEST_F(command_test, program_statuses) {
    fs::create_directories(dir_ / "sub");
    write_script(dir_ / "three.sh", "exit 3\n");
    write_script(dir_ / "sub" / "four.sh", "exit 4\n");
    write_script(dir_ / "term.sh", "kill -TERM $$\n");
    write_script(dir_ / "kill.sh", "kill -KILL $$\n");
    write_file(dir_ / "not_executable.sh", "#!/bin/sh\nexit 0\n", 0644);
    write_file(dir_ / "no_interpreter", "exit 0\n", 0755);
    fs::create_directories(dir_ / "a_directory");
    struct case_t {
        std::string command;
        int status;
    };
    // Relative, nested and absolute program paths give the script's own status. A signal gives
    // minus its number (SIGTERM gives -15). Anything that cannot be started gives 9009: a missing
    // file, a file without execute permission, a directory, or a file with no "#!" line.
    const case_t cases[] = {
        {"three.sh", 3},
        {"sub/four.sh", 4},
        {dir() + "/three.sh", 3},
        {"term.sh", -SIGTERM},
        {"kill.sh", -SIGKILL},
        {"missing.sh", 9009},
        {"not_executable.sh", 9009},
        {"no_interpreter", 9009},
        {"a_directory", 9009},
        {"sh -c true", 9009},  // /bin/sh exists, but PATH is never searched
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(os_run_command(in_dir(c.command)), c.status) << c.command;
        // A 9009 must leave a system error number behind, so the caller can log why the start
        // failed.
        if (c.status == 9009) {
            EXPECT_NE(os_last_error(), 0) << c.command;
        }
    }
}

TEST_F(command_test, arguments_reach_the_program_literally) {
    // The script prints each argument it received on its own line. The output shows how the line
    // was split into words.
    write_script(dir_ / "args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt\n");
    EXPECT_EQ(os_run_command(in_dir("args.sh a;b x|y $(touch pwned) `touch pwned2` 'q r' \"d\" * "
                                    "$HOME a&b \\n\t\ttabbed   spaced")),
              0);
    // Words split only on blanks and tabs, and nothing is expanded. Single quotes do not group ('q
    // r' gives 'q and r'), double quotes vanish ("d" gives d), and the two characters \n stay as
    // they are.
    EXPECT_EQ(read_file(dir_ / "args.txt"),
              "a;b\nx|y\n$(touch\npwned)\n`touch\npwned2`\n'q\nr'\nd\n*\n$HOME\na&b\n\\n\n"
              "tabbed\nspaced\n");
    // These files would exist only if $(...) or backquotes had been run by a shell.
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

// Double quotes as cmd reads them: a quoted stretch keeps its blanks and
// "&&" in the word, the quotes go, and "cd /d" and "copy /Y" take their
// switches in either case.
TEST_F(command_test, double_quotes_group_words_and_switches_are_taken) {
    // The directory name holds a blank, "&" and "&&". It can only be reached when the name is
    // quoted.
    const fs::path odd = dir_ / "R&D && x";
    fs::create_directories(odd);
    write_script(odd / "pwd.sh", "pwd -P > where.txt\n");
    write_script(dir_ / "pwd.sh", "pwd -P > where.txt\n");
    write_script(dir_ / "args.sh",
                 "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n");
    write_file(odd / "e1.exe", "engine", 0755);
    copy_cat_to(odd / "cat");
    write_file(odd / "in put.txt", "go\n");
    // The name is quoted with a trailing separator inside the quotes, in the form the server
    // writes engine directories.
    const std::string quoted_odd = "\"" + odd.string() + "/\"";
    struct case_t {
        std::string line;
        int status;
        fs::path made;        // a file the line makes
        std::string content;  // and what it holds
    };
    // Each case names the file its line should make and that file's content. Within one word,
    // quoted and unquoted stretches join: c""d gives cd, e"f g"h gives "ef gh", and "" alone gives
    // an empty argument. A copy given only one operand fails with 1.
    const case_t cases[] = {
        {"cd /d " + quoted_odd + " && \"pwd.sh\"", 0, odd / "where.txt", odd.string() + "\n"},
        {"cd /D " + quoted_odd + " && pwd.sh", 0, odd / "where.txt", odd.string() + "\n"},
        {"cd " + quoted_odd + " && pwd.sh", 0, odd / "where.txt", odd.string() + "\n"},
        {"cd /d " + quoted_odd + " && copy /Y \"e1.exe\" \"ovi_1 & 2.exe\"", 0,
         odd / "ovi_1 & 2.exe", "engine"},
        {"cd /d " + quoted_odd + " && copy /y e1.exe \"ovi_3.exe\"", 0, odd / "ovi_3.exe",
         "engine"},
        {"cd /d " + quoted_odd + " && \"cat\" < \"in put.txt\" > \"out&.txt\"", 0, odd / "out&.txt",
         "go\n"},
        {in_dir("args.sh \"a b\" c\"\"d \"\" \"x && y\" e\"f g\"h"), 0, dir_ / "args.txt",
         "[a b]\n[cd]\n[]\n[x && y]\n[ef gh]\n"},
        // Quoted, "&&" is part of a name: a cd to a missing directory.
        {in_dir("cd \"missing && pwd.sh\""), 1, dir_ / "where.txt", ""},
        {"cd /d " + quoted_odd + " && copy /Y e1.exe", 1, dir_ / "where.txt", ""},
    };
    for (const case_t& c : cases) {
        // Removed first: on success the content must come from this run, and on failure the file
        // must not exist at all.
        fs::remove(c.made);
        EXPECT_EQ(os_run_command(c.line), c.status) << c.line;
        if (c.status == 0) {
            EXPECT_EQ(read_file(c.made), c.content) << c.line;
        } else {
            EXPECT_FALSE(fs::exists(c.made)) << c.line;
        }
    }
}

// The 1000-byte out.txt must end up holding exactly the shorter input, which shows that ">"
// truncates before writing.
TEST_F(command_test, redirections_to_files) {
    copy_cat_to(dir_ / "cat");
    write_script(dir_ / "mark.sh", "touch marked\n");
    write_file(dir_ / "in.txt", "position startpos\ngo\n");
    write_file(dir_ / "out.txt", std::string(1000, 'x'));
    EXPECT_EQ(os_run_command(in_dir("cat < in.txt > out.txt")), 0);
    EXPECT_EQ(read_file(dir_ / "out.txt"), "position startpos\ngo\n");

    // umask can only be read by setting it, so the old mask is set straight back. A new output
    // file takes 0666 less that mask; a mask of 022 gives 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(os_run_command(in_dir("cat < in.txt > new.txt")), 0);
    EXPECT_EQ(mode_of(dir_ / "new.txt"), 0666 & ~mask);

    // A redirection that cannot be opened, or is incomplete, runs nothing.
    const std::string failing[] = {"mark.sh < missing.txt", "mark.sh > no_dir/out.txt", "mark.sh <",
                                   "mark.sh < in.txt < in.txt", "< in.txt"};
    for (const std::string& command : failing) {
        EXPECT_EQ(os_run_command(in_dir(command)), 1) << command;
        EXPECT_FALSE(fs::exists(dir_ / "marked")) << command;
    }
    // A missing program still creates its output file, as cmd does.
    EXPECT_EQ(os_run_command(in_dir("missing > created.txt")), 9009);
    EXPECT_TRUE(fs::exists(dir_ / "created.txt"));
}

TEST_F(command_test, copy_keeps_content_and_permission_bits) {
    fs::create_directories(dir_ / "engine");
    std::string content;
    // The byte value changes with each position and with each 4096-byte block. A copy with a block
    // missing, repeated or shifted does not compare equal.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) {
        content.push_back(static_cast<char>(i * 31 + i / 4096));
    }
    write_file(dir_ / "engine" / "e1.exe", content, 0751);
    write_file(dir_ / "engine" / "small", "small", 0640);
    // An older, longer target is replaced entirely and takes the new mode.
    write_file(dir_ / "engine" / "old.exe", content + content, 0600);

    EXPECT_EQ(os_run_command(in_dir("cd engine && copy e1.exe ovi_10.0.0.5_e1.exe")), 0);
    // EXPECT_TRUE with == is used so that a failure does not print megabytes of content.
    EXPECT_TRUE(read_file(dir_ / "engine" / "ovi_10.0.0.5_e1.exe") == content);
    EXPECT_EQ(mode_of(dir_ / "engine" / "ovi_10.0.0.5_e1.exe"), 0751u);

    EXPECT_EQ(os_run_command(in_dir("copy engine/e1.exe engine/old.exe")), 0);
    EXPECT_TRUE(read_file(dir_ / "engine" / "old.exe") == content);
    EXPECT_EQ(mode_of(dir_ / "engine" / "old.exe"), 0751u);

    EXPECT_EQ(os_run_command(in_dir("copy engine/small small_copy")), 0);
    EXPECT_EQ(read_file(dir_ / "small_copy"), "small");
    EXPECT_EQ(mode_of(dir_ / "small_copy"), 0640u);
}

TEST_F(command_test, a_copy_onto_its_unchanged_earlier_copy_writes_nothing_and_a_change_copies) {
    const fs::path source = dir_ / "e1.exe";
    const fs::path target = dir_ / "ovi.exe";
    const std::string copy = in_dir("copy e1.exe ovi.exe");
    // Any write or chmod on the target moves its change time. An equal ctime after a second copy
    // therefore shows the target was not touched.
    auto change_time = [&] {
        struct stat st {};
        ::stat(target.c_str(), &st);
        return std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    // File times move in steps of a clock tick: each change below comes a
    // few ticks after the copy before it.
    auto next_tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    write_file(source, "engine one", 0755);
    ASSERT_EQ(os_run_command(copy), 0);
    const auto copied = change_time();
    next_tick();
    ASSERT_EQ(os_run_command(copy), 0);
    EXPECT_EQ(change_time(), copied) << "the unchanged copy was written again";
    EXPECT_EQ(read_file(target), "engine one");

    struct case_t {
        const char* what;
        std::function<void()> change;
    };
    // Each case is a change the next copy must notice, and after it the target must again equal
    // the source in bytes and mode. The same-size rewrite keeps the length, so the size alone
    // cannot show it. The rename keeps the length, mode and the kind of content, but gives the
    // source a new file.
    const case_t cases[] = {
        {"target content, same size", [&] { write_file(target, "ENGINE ONE", 0755); }},
        {"target mode", [&] { ::chmod(target.c_str(), 0700); }},
        {"source content", [&] { write_file(source, "engine two", 0755); }},
        {"source mode", [&] { ::chmod(source.c_str(), 0750); }},
        {"source replaced by a new file",
         [&] {
             write_file(dir_ / "new.exe", "engine six", 0755);
             fs::rename(dir_ / "new.exe", source);
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        next_tick();
        c.change();
        next_tick();
        ASSERT_EQ(os_run_command(copy), 0);
        EXPECT_EQ(read_file(target), read_file(source));
        EXPECT_EQ(mode_of(target), mode_of(source));
    }
}

TEST_F(command_test, copy_failures_return_1_and_leave_files_alone) {
    write_file(dir_ / "e1.exe", "engine", 0755);
    fs::create_directories(dir_ / "a_directory");
    // The failing lines are a missing source, a target in a missing directory, a copy onto the
    // source itself under two spellings, too few or too many operands, and a directory as source
    // or target. Each must return 1 with an error number and leave e1.exe unchanged.
    const std::string failing[] = {
        "copy missing.exe target.exe",
        "copy e1.exe no_dir/target.exe",
        "copy e1.exe e1.exe",
        "copy e1.exe ./e1.exe",
        "copy e1.exe",
        "copy e1.exe a b",
        "copy a_directory target.exe",
        "copy e1.exe a_directory",
        "copy /Y e1.exe",
    };
    for (const std::string& command : failing) {
        EXPECT_EQ(os_run_command(in_dir(command)), 1) << command;
        EXPECT_NE(os_last_error(), 0) << command;
        EXPECT_EQ(read_file(dir_ / "e1.exe"), "engine") << command;
    }
    // No failing copy may leave a partial target behind.
    EXPECT_FALSE(fs::exists(dir_ / "target.exe"));
}

TEST_F(command_test, copy_takes_a_leading_y_option) {
    write_file(dir_ / "e1.exe", "engine", 0755);
    EXPECT_EQ(os_run_command(in_dir("copy /Y e1.exe ovi_y.exe")), 0);
    EXPECT_EQ(read_file(dir_ / "ovi_y.exe"), "engine");
}

// Copies of one larger source into one folder: a copy that needs a new file
// takes the spare made ahead (a hidden file) by renaming it, so the target
// then has the inode the spare had.
class copy_spare_test : public command_test {
protected:
    // The hidden file the copy prepares ahead in the target's folder. Its inode identifies it once
    // it has been renamed.
    static constexpr char spare_name[] = ".ovi_spare_e1.exe";

    void SetUp() override {
        command_test::SetUp();
        // Every test here starts from a 200 KB source with mode 0751.
        write_file(dir_ / "e1.exe", content('a'), 0751);
    }
    static std::string content(char fill) { return std::string(200 * 1024, fill); }
    static ino_t inode_of(const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Copies e1.exe to new files until one of them is the spare renamed
    // into place (the first copy asks for the spare); that target, or an
    // empty path when none was within the wait.
    fs::path copy_until_spare_taken() {
        fs::path taken;
        const bool found = wait_until([&] {
            const ino_t spare = inode_of(dir_ / spare_name);
            const std::string name = "ovi_" + std::to_string(next_target_++) + "_e1.exe";
            EXPECT_EQ(os_run_command(in_dir("copy e1.exe " + name)), 0);
            if (spare != 0 && inode_of(dir_ / name) == spare) {
                taken = dir_ / name;
            }
            return !taken.empty();
        });
        return found ? taken : fs::path();
    }
    // Whether the condition came to hold within the wait.
    template <typename Condition>
    [[nodiscard]] static bool wait_until(Condition condition) {
        const auto end = std::chrono::steady_clock::now() + event_timeout;
        for (;;) {
            if (condition()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Numbers the targets of copy_until_spare_taken, so no attempt reuses an existing file.
    int next_target_ = 0;
};

TEST_F(copy_spare_test, a_new_copy_is_the_spare_renamed_with_the_source_s_bytes_and_mode) {
    const fs::path taken = copy_until_spare_taken();
    ASSERT_FALSE(taken.empty());
    EXPECT_TRUE(read_file(taken) == content('a'));
    EXPECT_EQ(mode_of(taken), 0751u);
    // An existing copy that is no longer the source's takes the spare too.
    EXPECT_TRUE(wait_until([&] {
        write_file(taken, content('x'), 0751);
        const ino_t spare = inode_of(dir_ / spare_name);
        EXPECT_EQ(os_run_command(in_dir("copy e1.exe " + taken.filename().string())), 0);
        EXPECT_TRUE(read_file(taken) == content('a'));
        return spare != 0 && inode_of(taken) == spare;
    })) << "no copy over the old one took the spare";
    // Besides the hidden spare, the folder holds the source and its copies.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "e1.exe" || name == spare_name || name.rfind("ovi_", 0) == 0) << name;
    }
}

TEST_F(copy_spare_test, a_spare_that_no_longer_matches_is_not_taken) {
    struct case_t {
        const char* what;
        std::function<void()> change;
    };
    // Each change comes after a spare is ready. The spare then holds old bytes or an old mode, so
    // the next copy must not use it and must still produce the source exactly.
    const case_t cases[] = {
        {"source rewritten", [&] { write_file(dir_ / "e1.exe", content('b'), 0751); }},
        {"source mode", [&] { ::chmod((dir_ / "e1.exe").c_str(), 0755); }},
        {"spare rewritten", [&] { write_file(dir_ / spare_name, content('s'), 0751); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(copy_until_spare_taken().empty());
        ASSERT_TRUE(wait_until([&] { return inode_of(dir_ / spare_name) != 0; }))
            << "no new spare was made";
        // File times move in clock ticks: the change comes a few after.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change();
        EXPECT_EQ(os_run_command(in_dir("copy e1.exe ovi_changed_e1.exe")), 0);
        EXPECT_TRUE(read_file(dir_ / "ovi_changed_e1.exe") == read_file(dir_ / "e1.exe"));
        EXPECT_EQ(mode_of(dir_ / "ovi_changed_e1.exe"), mode_of(dir_ / "e1.exe"));
        // Removed so that the next case's copy again has to make a new file.
        fs::remove(dir_ / "ovi_changed_e1.exe");
    }
}

TEST_F(copy_spare_test, a_running_copy_is_neither_replaced_nor_removed) {
    // A script long enough to have a spare, waiting for its input.
    write_script(dir_ / "e1.exe", "read line\n#" + content('#') + "\n");
    write_script(dir_ / "idle_e1.exe", "exit 0\n");
    ASSERT_FALSE(copy_until_spare_taken().empty());
    ASSERT_EQ(os_run_command(in_dir("copy e1.exe ovi_run_e1.exe")), 0);
    ASSERT_TRUE(wait_until([&] { return inode_of(dir_ / spare_name) != 0; }))
        << "no new spare was made";
    std::string name = unique_pipe_name("spare_run");
    test_pipe_t in(name);
    auto status = start_command(in_dir("ovi_run_e1.exe < " + name));
    // Returns once the script has opened its end of the pipe, so the copy is known to be running.
    ASSERT_TRUE(os_connect_named_pipe(in.handle));

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The source changes, so the next copy has something to write.
    write_script(dir_ / "e1.exe", "exit 3\n#" + content('#') + "\n");
    // The copy onto the running script fails with ETXTBSY, the same error
    // os_remove_file_unless_running reports. The running file is kept in place, not replaced or
    // removed.
    EXPECT_EQ(os_run_command(in_dir("copy e1.exe ovi_run_e1.exe")), 1);
    EXPECT_EQ(os_last_error(), ETXTBSY);
    EXPECT_FALSE(os_remove_file_unless_running(dir() + "/ovi_run_e1.exe"));
    EXPECT_EQ(os_last_error(), ETXTBSY);
    EXPECT_TRUE(fs::exists(dir_ / "ovi_run_e1.exe"));
    EXPECT_TRUE(os_remove_file_unless_running(dir() + "/idle_e1.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "idle_e1.exe"));
    // A second removal fails because the file is already gone.
    EXPECT_FALSE(os_remove_file_unless_running(dir() + "/idle_e1.exe"));

    in.close();
    ASSERT_TRUE(ready_within(status));
    EXPECT_EQ(status.get(), 1);  // read found the end of its input
    // Once the program has ended, the same file can be removed.
    EXPECT_TRUE(os_remove_file_unless_running(dir() + "/ovi_run_e1.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "ovi_run_e1.exe"));
}

// A script runs under its interpreter, so the kernel would let a copy
// overwrite it; the interpreter itself refuses while it runs.
TEST_F(command_test, copy_onto_a_running_script_fails_until_it_ends) {
    write_script(dir_ / "engine.sh", "read line\n");
    write_script(dir_ / "other.sh", "exit 0\n");
    std::string before = read_file(dir_ / "engine.sh");
    std::string name = unique_pipe_name("script");
    test_pipe_t in(name);
    auto status = start_command(in_dir("engine.sh < " + name));
    ASSERT_TRUE(os_connect_named_pipe(in.handle));

    // The copy fails even though the kernel would allow writing a script, and the script keeps its
    // bytes.
    EXPECT_EQ(os_run_command(in_dir("copy other.sh engine.sh")), 1);
    EXPECT_EQ(read_file(dir_ / "engine.sh"), before);

    in.close();
    ASSERT_TRUE(ready_within(status));
    EXPECT_EQ(status.get(), 1);  // read found the end of its input
    EXPECT_EQ(os_run_command(in_dir("copy other.sh engine.sh")), 0);
    EXPECT_EQ(read_file(dir_ / "engine.sh"), read_file(dir_ / "other.sh"));
}

TEST_F(command_test, copy_onto_a_running_binary_fails) {
    copy_cat_to(dir_ / "ovi_cat");
    write_file(dir_ / "new.exe", "new engine", 0755);
    std::string before = read_file(dir_ / "ovi_cat");

    // Started by the interpreter, as the server starts an engine.
    std::string in_name = unique_pipe_name("bin_in");
    std::string out_name = unique_pipe_name("bin_out");
    test_pipe_t in(in_name);
    test_pipe_t out(out_name);
    auto status = start_command(in_dir("ovi_cat < " + in_name + " > " + out_name));
    ASSERT_TRUE(os_connect_named_pipe(in.handle));
    ASSERT_TRUE(os_connect_named_pipe(out.handle));
    std::uint32_t n = 0;
    // Once the '?' written to cat comes back, cat has started and is running. Only then is the
    // copy tried.
    ASSERT_TRUE(os_write_pipe(in.handle, "?", 1, &n));
    char c = 0;
    ASSERT_TRUE(os_read_pipe(out.handle, &c, 1, &n));  // it is running now
    EXPECT_EQ(os_run_command(in_dir("copy new.exe ovi_cat")), 1);
    EXPECT_TRUE(read_file(dir_ / "ovi_cat") == before);
    in.close();
    ASSERT_TRUE(ready_within(status));
    EXPECT_EQ(status.get(), 0);

    // Started elsewhere: the kernel refuses to write a running binary, which
    // only holds because the copy writes the target itself.
    int ends[2];
    // With O_CLOEXEC, only the dup2 into descriptor 0 reaches the child. The child's stdin is the
    // read end, and cat blocks until ends[1] is closed.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string path = (dir_ / "ovi_cat").string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    // Started directly, not through os_run_command. Here the only thing that stops the copy is the
    // kernel refusing to write a running binary.
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(os_run_command(in_dir("copy new.exe ovi_cat")), 1);
    EXPECT_EQ(os_last_error(), ETXTBSY);
    EXPECT_TRUE(read_file(dir_ / "ovi_cat") == before);
    ::close(ends[1]);
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
}

TEST_F(command_test, the_program_holds_only_descriptors_0_1_and_2) {
    // A descriptor the server forgot to mark close-on-exec must not leak.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    std::string in_name = unique_pipe_name("fd_in");
    std::string out_name = unique_pipe_name("fd_out");
    test_pipe_t in(in_name);
    test_pipe_t out(out_name);
    // cd /bin makes /bin/cat reachable as a program in the current directory, since no path is
    // searched.
    auto status = start_command("cd /bin && cat < " + in_name + " > " + out_name);
    ASSERT_TRUE(os_connect_named_pipe(in.handle));
    ASSERT_TRUE(os_connect_named_pipe(out.handle));
    std::uint32_t n = 0;
    ASSERT_TRUE(os_write_pipe(in.handle, "?", 1, &n));
    char c = 0;
    ASSERT_TRUE(os_read_pipe(out.handle, &c, 1, &n));

    // cat is started as this process's direct child, so exactly one child named cat is expected.
    std::vector<pid_t> cats = children_named("cat");
    ASSERT_EQ(cats.size(), 1u);
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(cats[0]) + "/fd")) {
        fds.insert(entry.path().filename().string());
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

    in.close();
    ASSERT_TRUE(ready_within(status));
    EXPECT_EQ(status.get(), 0);
    ::close(leaky);
}

// The server blocks its stop signals in every thread and ignores SIGPIPE;
// an engine must still end on SIGTERM and on a write to a closed pipe.
TEST_F(command_test, the_program_starts_with_no_signal_blocked_or_ignored) {
    write_script(dir_ / "signals.sh",
                 "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > signals.txt\n");
    write_script(dir_ / "term.sh", "kill -TERM $$\n");
    // The test blocks SIGTERM and SIGINT in its own thread around the two runs, as the server
    // does. The programs must still start with nothing blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
    int signals_status = os_run_command(in_dir("signals.sh"));
    int term_status = os_run_command(in_dir("term.sh"));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(signals_status, 0);
    unsigned long long blocked = ~0ull;
    unsigned long long ignored = ~0ull;
    // /proc/self/status gives both masks in hex. sscanf must fill both before they are checked.
    ASSERT_EQ(std::sscanf(read_file(dir_ / "signals.txt").c_str(), "SigBlk: %llx SigIgn: %llx",
                          &blocked, &ignored),
              2);
    EXPECT_EQ(blocked, 0u);
    // Only the signals 1 to 31: glibc's posix_spawn leaves its own two
    // real-time signals ignored in every child.
    EXPECT_EQ(ignored & 0x7fffffffull, 0u);
    // The script's own SIGTERM ended it, even though the caller had SIGTERM blocked.
    EXPECT_EQ(term_status, -SIGTERM);
}

// Many lines at once, each with its own directory; the server's own
// directory stays where it was.
TEST_F(command_test, lines_run_in_parallel_without_sharing_directories) {
    constexpr int lines = 8;
    std::string server_cwd = cwd_now();
    for (int i = 0; i < lines; ++i) {
        fs::path sub = dir_ / ("d" + std::to_string(i));
        fs::create_directories(sub);
        write_script(sub / "pwd.sh", "pwd -P > where.txt\nexit " + std::to_string(i) + "\n");
        // Each directory's e.exe has its own length and fill byte. A copy that ran in the wrong
        // directory would not match.
        write_file(sub / "e.exe", std::string(100000 + i, static_cast<char>('a' + i)), 0700);
    }
    std::vector<std::future<int>> results;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < lines; ++i) {
            std::string sub = "d" + std::to_string(i);
            // 8 lines run in each of 3 rounds, giving 24 concurrent runs. Each line's cd changes
            // only its own run's directory.
            results.push_back(start_command(in_dir("cd " + sub + " && copy e.exe ovi_" +
                                                   std::to_string(round) + ".exe && pwd.sh")));
        }
    }
    for (std::size_t k = 0; k < results.size(); ++k) {
        ASSERT_TRUE(ready_within(results[k]));
        // Result k belongs to directory d(k % 8), whose pwd.sh exits with that number. For
        // example, k = 13 comes from d5 and must return 5.
        EXPECT_EQ(results[k].get(), static_cast<int>(k % lines));
    }
    for (int i = 0; i < lines; ++i) {
        fs::path sub = dir_ / ("d" + std::to_string(i));
        EXPECT_EQ(read_file(sub / "where.txt"), sub.string() + "\n");
        EXPECT_TRUE(read_file(sub / "ovi_2.exe") == read_file(sub / "e.exe"));
    }
    EXPECT_EQ(cwd_now(), server_cwd);
}

// Whether the process is gone within the limit (a zombie counts as gone).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The state letter follows ") ". A stat text with no ')' at all also counts as gone.
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The pid a script wrote into the file, once it has.
pid_t written_pid(const fs::path& path) {
    pid_t pid = 0;
    // Up to 500 tries 10 ms apart, about 5 seconds in all. atol gives 0 while the file is still
    // missing or empty, and the loop keeps trying.
    for (int i = 0; i < 500 && pid == 0; ++i) {
        pid = static_cast<pid_t>(std::atol(read_file(path).c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

TEST_F(command_test, a_run_record_ends_the_program_and_all_it_started) {
    // The script and its child ignore SIGTERM: only SIGKILL ends them.
    write_script(dir_ / "stubborn.sh", "trap '' TERM\nsleep 30 &\necho $! > child.pid\nwait\n");
    std::shared_ptr<os_command_run_t> run = os_new_command_run();
    std::future<int> status = std::async(
        std::launch::async, [&] { return os_run_command(in_dir("stubborn.sh"), run.get()); });
    pid_t child = written_pid(dir_ / "child.pid");
    ASSERT_GT(child, 0);
    const auto asked = std::chrono::steady_clock::now();
    // SIGTERM is ignored, so the SIGKILL comes only after the 300 ms grace. The call cannot return
    // earlier than that.
    EXPECT_TRUE(os_end_command_run(run.get(), 300));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    ASSERT_TRUE(ready_within(status));
    EXPECT_EQ(status.get(), -SIGKILL);
    // The background sleep was in the killed group, so it ends too.
    EXPECT_TRUE(gone_within(child, std::chrono::milliseconds(2000)));

    // Once ended, the run starts nothing more.
    fs::remove(dir_ / "child.pid");
    // The run record stays ended. No program is running to end, and a later line on it starts
    // nothing and returns 1.
    EXPECT_FALSE(os_end_command_run(run.get(), 300));
    EXPECT_EQ(os_run_command(in_dir("stubborn.sh"), run.get()), 1);
    EXPECT_FALSE(fs::exists(dir_ / "child.pid"));
}

TEST_F(command_test, what_a_program_leaves_running_ends_with_it) {
    // The script exits at once with status 0 and leaves a background sleep running. That sleep
    // must still end within 2 s, because its group ends with the script.
    write_script(dir_ / "leaves.sh", "sleep 30 &\necho $! > child.pid\n");
    EXPECT_EQ(os_run_command(in_dir("leaves.sh")), 0);
    pid_t child = written_pid(dir_ / "child.pid");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(gone_within(child, std::chrono::milliseconds(2000)));
}

}  // namespace
