/*
 * Checks orvane_copy_failure_cause, which names why copying a source file onto a target fails,
 * inside a fresh directory made by mkdtemp for each test and removed in TearDown. One test covers
 * a missing source, a directory as source and cases where nothing blocks the copy. The other runs
 * a program from the target file and expects it to be reported as busy.
 */
#include "service/copy_failure.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

class copy_failure_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "copy_failure_test_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX of pattern in place, so dir_ takes the real name only once
        // it has succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(copy_failure_test, names_a_missing_source_and_nothing_when_all_is_well) {
    std::ofstream(path("engine.exe")) << "engine";
    EXPECT_EQ(orvane_copy_failure_cause(path("gone.exe"), path("copy.exe")), "no such file");
    EXPECT_EQ(orvane_copy_failure_cause(path("engine.exe"), path("copy.exe")), "cause not found");
    // The function only names a cause: it leaves no copy behind even where a copy could be made.
    EXPECT_FALSE(fs::exists(path("copy.exe")));
    std::ofstream(path("copy.exe")) << "old";
    // An existing target with other content is no cause either.
    EXPECT_EQ(orvane_copy_failure_cause(path("engine.exe"), path("copy.exe")), "cause not found");
    EXPECT_EQ(orvane_copy_failure_cause(dir_, path("copy.exe")), "the source is not a file");
}

TEST_F(copy_failure_test, names_a_target_that_a_running_program_holds) {
    fs::copy_file("/bin/sleep", path("copy.exe"));
    pid_t child = fork();
    if (child == 0) {
        // The child execs the copy of /bin/sleep, so the target is a running program's executable
        // for ten seconds.
        execl(path("copy.exe").c_str(), "copy.exe", "10", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Running once /proc shows the copy as the child's program.
    const std::string exe_link = "/proc/" + std::to_string(child) + "/exe";
    // Polls for about two seconds at most, 200 times 10 ms; the check below runs even if the link
    // never matched.
    for (int i = 0; i < 200; ++i) {
        std::error_code ignored;
        if (fs::read_symlink(exe_link, ignored) == fs::path(path("copy.exe"))) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(orvane_copy_failure_cause("/bin/sleep", path("copy.exe")), "file in use (busy)");
    // Killed and reaped so that no child outlives the test, and TearDown can remove the file.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
