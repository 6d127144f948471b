#include "core/err_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/server_globals.h"
#include "core/text.h"

namespace {

// Each test writes its log in a private directory of its own.
class err_log_test : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/err_log_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(getcwd(old_cwd_, sizeof(old_cwd_)) != nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        orvane_copy_text(my_host_name, "host%shost");
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::string> lines() {
        std::ifstream in(dir_ + "/" + err_file_name);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        return all;
    }
    std::string dir_;
    char old_cwd_[4096];
};

TEST_F(err_log_test, lines_carry_the_prefix_and_plain_text_is_literal) {
    orvane_write_err_logs_valist("value %d and %s\n", 42, "text");
    orvane_write_err_logs("plain %s %d 100%\n");
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 2u);
    // A '%' in the host name is a plain character too.
    std::regex prefix(R"(^\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2} Agent Server\[host%shost\] )");
    for (const std::string& line : all) {
        EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    }
    EXPECT_EQ(all[0].substr(all[0].find("] ") + 2), "value 42 and text");
    EXPECT_EQ(all[1].substr(all[1].find("] ") + 2), "plain %s %d 100%");
}

TEST_F(err_log_test, a_message_without_newline_is_continued_by_the_next_line) {
    orvane_write_err_logs("no end");
    orvane_write_err_logs("next\n");
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].find("no end"), std::string::npos);
    EXPECT_NE(all[0].find("Agent Server[host%shost] next"), std::string::npos);
}

TEST_F(err_log_test, lines_handed_over_together_each_carry_the_prefix) {
    orvane_write_err_logs_unblocked(std::vector<std::string>{"uci\n", "isready\n\n"});
    orvane_err_logs_catch_up();
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[0].find("Agent Server[host%shost] uci"), std::string::npos);
    EXPECT_NE(all[1].find("Agent Server[host%shost] isready"), std::string::npos);
    EXPECT_EQ(all[2], "");
}

TEST_F(err_log_test, lines_are_dropped_while_the_file_cannot_be_opened) {
    if (geteuid() == 0) {
        // root opens read-only files anyway: block the name with a directory.
        std::filesystem::create_directory(err_file_name);
        orvane_write_err_logs("lost\n");
        std::filesystem::remove(err_file_name);
    } else {
        std::ofstream(err_file_name).close();
        chmod(err_file_name, 0400);
        orvane_write_err_logs("lost\n");
        chmod(err_file_name, 0600);
    }
    orvane_write_err_logs("kept\n");
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].find("kept"), std::string::npos);
}

TEST_F(err_log_test, concurrent_writers_give_whole_lines_each_writer_s_in_its_order) {
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                if (i % 2 == 0) {
                    orvane_write_err_logs_valist("writer %d line %d end\n", t, i);
                } else {
                    orvane_write_err_logs("writer " + std::to_string(t) + " line " +
                                          std::to_string(i) + " end\n");
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    // Whole lines, and each writer's lines in the order it wrote them (the
    // one-second stamps of lines written within milliseconds cannot show an
    // order across writers).
    std::regex whole(R"(^\S+ Agent Server\[host%shost\] writer (\d+) line (\d+) end$)");
    std::vector<int> next_line(threads, 0);
    for (const std::string& line : all) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, whole)) << line;
        const int writer = std::stoi(parts[1].str());
        ASSERT_LT(writer, threads) << line;
        EXPECT_EQ(std::stoi(parts[2].str()), next_line[writer]) << line;
        next_line[writer] = std::stoi(parts[2].str()) + 1;
    }
}

// Reads the log FIFO until the text read holds last, for at most 5 s. The
// writer opens and closes the FIFO for every line; the read end is opened
// afresh after each close.
std::string drain_fifo_until(const std::string& path, const std::string& last) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text;
    int fd = -1;
    while (text.find(last) == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (fd < 0) {
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            close(fd);  // the writer closed after its line
            fd = -1;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

TEST_F(err_log_test, handed_over_lines_wait_for_a_blocked_log_only_as_long_as_allowed) {
    using clock = std::chrono::steady_clock;
    ASSERT_TRUE(orvane_write_err_logs_within("before\n", 5000));
    ASSERT_EQ(lines().size(), 1u);
    // A FIFO nobody reads: the writer's open blocks, as on a hung file system.
    const std::string path = dir_ + "/" + err_file_name;
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    auto start = clock::now();
    EXPECT_FALSE(orvane_write_err_logs_within("first\n", 300));
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(290));
    // A sender that must not wait goes on at once, and catching up with a
    // writer that is stuck gives up soon.
    start = clock::now();
    orvane_write_err_logs_unblocked("second\n");
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(100));
    orvane_err_logs_catch_up();
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(500));
    // Once the log takes lines again, the waiting ones follow in order.
    std::string text = drain_fifo_until(path, "] second\n");
    EXPECT_LT(text.find("] first\n"), text.find("] second\n")) << text;
    std::filesystem::remove(path);
    EXPECT_TRUE(orvane_write_err_logs_within("after\n", 5000));
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].find("] after"), std::string::npos);
}

}  // namespace
