/*
 * Checks the text the service builds to start engines: argument text from a colon-separated list,
 * the cmd command line that runs an instance copy between two named pipes, and the pipe names,
 * copy name and copy command that orvane_login_names derives from an engine entry and a client
 * address.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine_registry.h"
#include "service/client_login.h"
#include "service/process_runner.h"

namespace {

// Each colon becomes a blank and one blank is added at each end, so empty fields remain as extra
// blanks. An empty list gives empty text, and percent signs pass through unchanged.
TEST(engine_command, argument_text_table) {
    struct case_t {
        const char* args;
        const char* text;
    };
    const case_t cases[] = {
        {"", ""},
        {"x", " x "},
        {"--threads:2", " --threads 2 "},
        {"-q:-t:4", " -q -t 4 "},
        {"a::b", " a  b "},
        {"a:", " a  "},
        {":a", "  a "},
        {":", "   "},
        {"100%:%d", " 100% %d "},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(orvane_argument_text(c.args), c.text) << c.args;
    }
}

// Every directory and file name stands in double quotes, so that cmd reads
// "&", "(", ")", "^" and blanks in it as part of the name; the arguments
// are words for the engine and stay unquoted.
TEST(engine_command, command_lines) {
    // The trailing blank of the argument text leaves two blanks before <; with no arguments only
    // one is there.
    EXPECT_EQ(
        orvane_engine_command("C:\\srv\\alpha\\", "ovi_10.0.0.5_alpha.exe", "--threads:2",
                              "\\\\.\\pipe\\alpha_req_10.0.0.5", "\\\\.\\pipe\\alpha_rsp_10.0.0.5"),
        "cd /d \"C:\\srv\\alpha\\\" && \"ovi_10.0.0.5_alpha.exe\" --threads 2  < "
        "\"\\\\.\\pipe\\alpha_req_10.0.0.5\" > \"\\\\.\\pipe\\alpha_rsp_10.0.0.5\"");
    EXPECT_EQ(orvane_engine_command("/srv/R&D (x)/alpha/", "ovi_10.0.0.5_alpha.exe", "",
                                    "\\\\.\\pipe\\r", "\\\\.\\pipe\\s"),
              "cd /d \"/srv/R&D (x)/alpha/\" && \"ovi_10.0.0.5_alpha.exe\" < \"\\\\.\\pipe\\r\" > "
              "\"\\\\.\\pipe\\s\"");
}

TEST(client_login, per_client_names) {
    // entry is zero-initialised, and only name, dir and exe are filled, through orvane_copy_text.
    engine_entry_t entry{};
    orvane_copy_text(entry.name, "e1");
    orvane_copy_text(entry.dir, "C:\\srv\\e1\\");
    orvane_copy_text(entry.exe, "e1.exe");
    // The pipes are e1_req_ and e1_rsp_ followed by the address. The copy is ovi_, the address, _
    // and e1.exe, a form that orvane_is_instance_copy accepts.
    orvane_login_names_t names = orvane_login_names(entry, "10.0.0.5");
    EXPECT_EQ(names.req_pipe_name, "\\\\.\\pipe\\e1_req_10.0.0.5");
    EXPECT_EQ(names.rsp_pipe_name, "\\\\.\\pipe\\e1_rsp_10.0.0.5");
    EXPECT_EQ(names.instance_exe, "ovi_10.0.0.5_e1.exe");
    EXPECT_EQ(names.copy_command,
              "cd /d \"C:\\srv\\e1\\\" && copy /Y \"e1.exe\" \"ovi_10.0.0.5_e1.exe\"");
}

}  // namespace
