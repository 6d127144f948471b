// The harness's own guard: a sanitizer report that a server run leaves on
// the server's standard error fails the test that ran it, in every suite.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/agent_harness.h"

namespace {

using e2e::agent_run;
using e2e::tcp_client;

// A server whose engine provokes a report of the build's sanitizer, run to
// the end of its agent_run, where the harness reads the report.
void run_server_whose_engine_reports() {
    agent_run agent;
    const int port = e2e::serve(agent, {{"alpha", "--sanitizer-fault"}}).front();
    tcp_client client = e2e::served_client(port);
    client.send("fault\n");
    // The engine exits after its report (or is ended by it); the server then
    // closes the client.
    EXPECT_TRUE(client.wait_closed()) << agent.log();
}

TEST(harness, a_sanitizer_report_of_an_engine_fails_the_test_that_ran_the_server) {
    E2E_LINUX_ONLY("the Windows build has no sanitizer");
    // The tests and the test engine are built alike.
    if (std::string(E2E_SANITIZER).empty()) {
        GTEST_SKIP() << "this build has no sanitizer to report; the address and thread "
                        "builds run this test";
    }
    EXPECT_NONFATAL_FAILURE(run_server_whose_engine_reports(),
                            "sanitizer report on the server's standard error");
}

}  // namespace
