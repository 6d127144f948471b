/*
 * Tests the command filter against the declared options of a scripted engine. Each case parses a
 * policy text and builds a filter input for engine "alpha" with fixed Threads and Hash budget
 * views. It then filters one client line and checks whether the line goes on, its rewritten form,
 * and part of what the client is told. Separate tests cover plain command words, setoption checks,
 * lines before uciok, budget clamping and the granted share, the shown max, and when pins go out.
 */
#include "service/command_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The options of a scripted engine, one of each kind.
std::vector<orvane_option_decl_t> declared_options() {
    // One line for each kind of option: a spin with a negative range (Contempt), a check, a combo
    // whose choices have blanks, a button, and strings with an empty default and with "<empty>".
    const char* const lines[] = {
        "option name Threads type spin default 1 min 1 max 1024\n",
        "option name Hash type spin default 16 min 1 max 33554432\n",
        "option name MultiPV type spin default 1 min 1 max 500\n",
        "option name Contempt type spin default 0 min -100 max 100\n",
        "option name Ponder type check default false\n",
        "option name Style type combo default Normal var Solid var Normal var Risky Play\n",
        "option name Clear Hash type button\n",
        "option name Debug Log File type string default\n",
        "option name SyzygyPath type string default <empty>\n",
        "option name UCI_Opponent type string default\n",
    };
    std::vector<orvane_option_decl_t> options;
    // A line that fails to parse is reported with its text, but its default option is still
    // pushed, so declared[0] stays Threads for the budgets test.
    for (const char* line : lines) {
        orvane_option_decl_t option;
        EXPECT_TRUE(orvane_parse_option_line(line, &option)) << line;
        options.push_back(option);
    }
    return options;
}

// Any problem in the text fails the test and names the text; the policy is returned either way.
orvane_policy_t policy_of(const std::string& text) {
    std::vector<orvane_policy_problem_t> problems;
    orvane_policy_t policy = orvane_policy_parse(text, &problems);
    EXPECT_TRUE(problems.empty()) << text;
    return policy;
}

struct case_t {
    const char* policy;  // the policy file's text; "" the defaults
    const char* line;
    const char* forwarded;  // null: held back
    // told is matched as a part, so a case need only name the telling words.
    const char* told;       // a part of what the client is told; "" nothing
};

// Each case gets a fresh policy. pins_sent is true, so no pins show up here (they have their own
// test). threads_left goes into the Threads view's last field: with 0 left, Threads value 8
// becomes the declared min 1.
void run_cases(const std::vector<case_t>& cases, bool uci_ok, long long threads_left) {
    const std::vector<orvane_option_decl_t> declared = declared_options();
    for (const case_t& c : cases) {
        const orvane_policy_t policy = policy_of(c.policy);
        orvane_filter_input_t input{&policy, "alpha", &declared, uci_ok, true, {}};
        input.budgets.push_back({"Threads", 2, threads_left});
        input.budgets.push_back({"Hash", 4096, 4096});
        const orvane_filter_result_t result = orvane_filter_command(input, c.line);
        // A null forwarded expects the line held back; the line the filter made is printed to help
        // find a failing case.
        if (c.forwarded == nullptr) {
            EXPECT_FALSE(result.forward) << c.policy << " | " << c.line << " -> " << result.line;
        } else {
            EXPECT_TRUE(result.forward) << c.policy << " | " << c.line << ": " << result.what;
            EXPECT_EQ(result.line, c.forwarded) << c.policy << " | " << c.line;
        }
        // An empty told requires that the client is told nothing at all.
        if (c.told[0] == '\0') {
            EXPECT_EQ(result.what, "") << c.line;
        } else {
            EXPECT_NE(result.what.find(c.told), std::string::npos)
                << c.line << " told: " << result.what;
        }
    }
}

// The plain UCI words pass unchanged, leading blanks and the empty line included. Any other word,
// and "UCI" in capitals, is held back. "command ENGINE allow WORD" opens a word only for that
// engine or for "*".
TEST(command_filter, command_words) {
    run_cases(
        {
            {"", "uci", "uci", ""},
            {"", "  isready", "  isready", ""},
            {"", "position startpos moves e2e4", "position startpos moves e2e4", ""},
            {"", "go infinite", "go infinite", ""},
            {"", "stop", "stop", ""},
            {"", "ponderhit", "ponderhit", ""},
            {"", "debug on", "debug on", ""},
            {"", "register later", "register later", ""},
            {"", "ucinewgame", "ucinewgame", ""},
            {"", "quit", "quit", ""},
            {"", "", "", ""},
            {"", "d", nullptr, "command \"d\" not passed (not a UCI command)"},
            {"", "export_net /tmp/x.nnue", nullptr, "\"export_net\""},
            {"", "bench 16 1 13 default depth", nullptr, "\"bench\""},
            {"", "speedtest", nullptr, "\"speedtest\""},
            {"", "xboard", nullptr, "\"xboard\""},
            {"", "UCI", nullptr, "\"UCI\""},
            // The word is escaped in what is told.
            {"", "ev\x01l", nullptr, "\"ev\\x01l\""},
            {"command * allow d\n", "d", "d", ""},
            {"command beta allow d\n", "d", nullptr, "\"d\""},
            {"command alpha allow eval\n", "eval", "eval", ""},
            {"command * allow *\n", "export_net x", "export_net x", ""},
        },
        true, 2);
}

// A declared name is matched without case and sent in its declared spelling with single blanks. A
// spin value is clamped into range, so MultiPV 900 becomes 500. An allowed option passes as
// written, even "Ponder value maybe" and the lowercase "syzygypath".
TEST(command_filter, setoption_checks) {
    run_cases(
        {
            // Canonical form with the declared name, however the client wrote it.
            {"", "setoption name threads value 2", "setoption name Threads value 2", ""},
            {"", "setoption  name  clear \t hash", "setoption name Clear Hash", ""},
            {"", "setoption name MULTIPV value 3", "setoption name MultiPV value 3", ""},
            // Spin values clamped into the declared range, or held back.
            {"", "setoption name MultiPV value 900", "setoption name MultiPV value 500",
             "set to 500"},
            {"", "setoption name Contempt value -500", "setoption name Contempt value -100",
             "set to -100"},
            {"", "setoption name MultiPV value many", nullptr, "not a whole number"},
            {"", "setoption name MultiPV value 3.5", nullptr, "not a whole number"},
            {"", "setoption name MultiPV", nullptr, "not a whole number"},
            // Checks and combos.
            {"", "setoption name Ponder value TRUE", "setoption name Ponder value true", ""},
            {"", "setoption name Ponder value yes", nullptr, "not true or false"},
            {"", "setoption name style value risky play", "setoption name Style value Risky Play",
             ""},
            {"", "setoption name Style value Wild", nullptr, "none of its choices"},
            // Strings: held back, except UCI_Opponent and what the operator allows.
            {"", "setoption name Debug Log File value /var/log/x", nullptr,
             "option \"Debug Log File\" not passed"},
            {"", "setoption name SyzygyPath value C:\\tb", nullptr, "\"SyzygyPath\""},
            {"", "setoption name UCI_Opponent value GM 2800 human Magnus C",
             "setoption name UCI_Opponent value GM 2800 human Magnus C", ""},
            {"option * allow SyzygyPath\n", "setoption name syzygypath value /srv/tb",
             "setoption name syzygypath value /srv/tb", ""},
            // Undeclared names.
            {"", "setoption name Nonesuch value 1", nullptr, "declares no such option"},
            {"option * allow Nonesuch\n", "setoption name Nonesuch value 1",
             "setoption name Nonesuch value 1", ""},
            {"", "setoption value 1", nullptr, "no option name"},
            // Deny wins over allow *; a named engine over "*".
            {"option * allow *\noption * deny Ponder\n", "setoption name Ponder value true",
             nullptr, "denied"},
            {"option * deny Ponder\noption alpha allow Ponder\n",
             "setoption name Ponder value maybe", "setoption name Ponder value maybe", ""},
            {"option * allow *\n", "setoption name Debug Log File value x",
             "setoption name Debug Log File value x", ""},
            // The operator's max.
            {"option * max MultiPV = 4\n", "setoption name MultiPV value 10",
             "setoption name MultiPV value 4", "the operator's max"},
            // Pins replace the client's value.
            {"option * pin SyzygyPath = /srv/syzygy\n", "setoption name SyzygyPath value C:\\tb",
             "setoption name SyzygyPath value /srv/syzygy", "pinned"},
        },
        true, 2);
}

// Before uciok, a setoption is held back with a word about uciok while isready passes. Allowing
// every option with the Threads budget off lets it through.
TEST(command_filter, before_uciok) {
    run_cases(
        {
            {"", "setoption name Ponder value true", nullptr, "uciok"},
            {"", "isready", "isready", ""},
            {"option * allow *\nbudget Threads off\n", "setoption name Ponder value true",
             "setoption name Ponder value true", ""},
        },
        false, 2);
}

// Threads asks 64 with 2 left and gets 2; asking 1 is untouched. Hash 8192 is cut to 4096.
// Allowing every option leaves the budget in force.
TEST(command_filter, budgets) {
    // Two threads are left of the whole: asking more gets two and is told.
    run_cases(
        {
            {"", "setoption name Threads value 64", "setoption name Threads value 2",
             "budget has left"},
            {"", "setoption name Threads value 1", "setoption name Threads value 1", ""},
            {"", "setoption name Hash value 8192", "setoption name Hash value 4096", "budget"},
            // Transparent for the option but still under the budget.
            {"option * allow *\n", "setoption name Threads value 64",
             "setoption name Threads value 2", "budget"},
        },
        true, 2);
    // None left: the declared min.
    run_cases({{"", "setoption name Threads value 8", "setoption name Threads value 1", "budget"}},
              true, 0);
    const std::vector<orvane_option_decl_t> declared = declared_options();
    const orvane_policy_t policy = policy_of("");
    // The budget view is given directly here, so the granted share can be read from the result.
    orvane_filter_input_t input{&policy, "alpha", &declared, true, true, {{"Threads", 2, 2}}};
    const orvane_filter_result_t result =
        orvane_filter_command(input, "setoption name Threads value 64");
    // The filter reports the option and the amount granted, which is what the budget records.
    EXPECT_EQ(result.granted_option, "Threads");
    EXPECT_EQ(result.granted, 2);
    // The max a client sees: the least of the declared, the operator's and the whole.
    const orvane_option_decl_t& threads = declared[0];
    // With a whole of 2, the declared max of 1024 is shown as 2. A whole of -1 gives -1, no max to
    // show. The operator's max of 8 wins over a whole of 16.
    EXPECT_EQ(orvane_option_shown_max(policy, "alpha", threads, 2), 2);
    EXPECT_EQ(orvane_option_shown_max(policy, "alpha", threads, -1), -1);
    EXPECT_EQ(orvane_option_shown_max(policy_of("option alpha max Threads = 8\n"), "alpha",
                                      threads, 16),
              8);
}

// Pins go out once, ahead of the first isready, position or go that passes, and never with a line
// held back.
TEST(command_filter, pins_before_the_first_isready_position_or_go) {
    const std::vector<orvane_option_decl_t> declared = declared_options();
    // The SyzygyPath pin is written in lowercase yet sent in its declared spelling. Hash is pinned
    // only for beta, so it never appears for alpha.
    const orvane_policy_t policy = policy_of(
        "option * pin syzygypath = /srv/syzygy\noption alpha pin Ponder = false\n"
        "option beta pin Hash = 1\n");
    // pins_sent starts false, as for a client that has sent nothing yet.
    orvane_filter_input_t input{&policy, "alpha", &declared, true, false, {}};
    // uci and ucinewgame carry no pins.
    EXPECT_TRUE(orvane_filter_command(input, "uci").before.empty());
    EXPECT_TRUE(orvane_filter_command(input, "ucinewgame").before.empty());
    // The first isready carries both of alpha's pins before it, in the policy's order, and reports
    // them sent.
    const orvane_filter_result_t first = orvane_filter_command(input, "isready");
    EXPECT_TRUE(first.pins_sent);
    EXPECT_EQ(first.before, (std::vector<std::string>{"setoption name SyzygyPath value /srv/syzygy",
                                                       "setoption name Ponder value false"}));
    // Once the pins are sent, a go carries none.
    input.pins_sent = true;
    EXPECT_TRUE(orvane_filter_command(input, "go depth 1").before.empty());
    // A held-back line sends no pins.
    input.pins_sent = false;
    EXPECT_TRUE(orvane_filter_command(input, "bench").before.empty());
    EXPECT_FALSE(orvane_filter_command(input, "go depth 1").before.empty());
}

}  // namespace
