// End-to-end tests of the instance copies in an engine's folder: many
// client addresses come and go, and the folder keeps the copies of the most
// recent ones and of the engines that run, and nothing more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int addresses = 300;
constexpr std::size_t copies_kept = 64;

// The index-th address of the ones that come and go: 127.0.1.1 onwards.
std::string address(int index) {
    return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
}

std::string copy_name(const std::string& client) {
    return "ovi_" + client + "_alpha.exe";
}

// One client's visit: served by its engine, then gone.
void visit(int port, const std::string& source) {
    tcp_client client(port, source);
    ASSERT_TRUE(client.connected()) << source;
    client.send("isready\n");
    ASSERT_TRUE(client.read_until("readyok\n")) << source << ": " << client.received();
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(instance_copies, many_addresses_leave_the_most_recent_copies_and_those_of_running_engines) {
    agent_run agent;
    const int port = e2e::free_port();
    agent.add_engine("alpha", port);
    agent.start_and_wait();
    ASSERT_TRUE(agent.wait_console("Engine (alpha) waiting for connections")) << agent.log();
    const fs::path folder = fs::path(agent.dir()) / "alpha";

    // Two clients stay the whole time: their engines run from their copies.
    std::vector<tcp_client> staying;
    for (const char* source : {"127.0.9.1", "127.0.9.2"}) {
        staying.emplace_back(port, source);
        staying.back().send("isready\n");
        ASSERT_TRUE(staying.back().read_until("readyok\n")) << source;
    }
    for (int i = 0; i < addresses; ++i) {
        visit(port, address(i));
        if (HasFatalFailure()) {
            return;
        }
    }
    // Every engine of a client that left has ended.
    ASSERT_TRUE(agent.wait_log(") is ended, rval=", addresses)) << agent.log();

    // A recent client returns: its copy is reused, not made again.
    const std::string recent = address(addresses - 10);
    const ino_t before = inode_of(folder / copy_name(recent));
    EXPECT_NE(before, 0u);
    visit(port, recent);
    EXPECT_EQ(inode_of(folder / copy_name(recent)), before);

    std::set<std::string> copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ovi_", 0) == 0) {
            copies.insert(name);
        } else {
            // Anything else the server keeps there is hidden from a listing.
            EXPECT_TRUE(name == "alpha.exe" || name[0] == '.') << name;
        }
    }
    // The bound holds for the copies of engines that no longer run too.
    EXPECT_LE(copies.size(), copies_kept) << copies.size();
    for (const char* source : {"127.0.9.1", "127.0.9.2"}) {
        EXPECT_EQ(copies.count(copy_name(source)), 1u) << source;
    }
    // The most recent addresses keep theirs; the first ones have none left.
    for (int i = addresses - 40; i < addresses; ++i) {
        EXPECT_EQ(copies.count(copy_name(address(i))), 1u) << address(i);
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(copies.count(copy_name(address(i))), 0u) << address(i);
    }
    // The staying clients' engines still answer.
    for (tcp_client& client : staying) {
        client.clear();
        client.send("isready\n");
        EXPECT_TRUE(client.read_until("readyok\n"));
    }
    EXPECT_EQ(agent.count_log("cmd exec failed"), 0) << agent.log();
    EXPECT_EQ(agent.count_log("refused"), 0) << agent.log();
}

}  // namespace
