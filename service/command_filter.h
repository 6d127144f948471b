// What of a client's input reaches its engine. Without a policy file only
// the UCI commands pass, and a setoption passes only for an option the
// engine declared, with a value of its kind (a spin clamped into its range,
// string options held back), in one canonical form; Threads and Hash take
// their share of the machine's budget. The policy file (control/policy_file.h)
// widens or narrows that per engine.
//
// The filter is a pure function of what it is given: the engine's declared
// options, the policy, the budget left and one command line. The request
// relay feeds it each line and keeps what it must remember (the pins sent).
#pragma once

#include <string>
#include <vector>

#include "control/policy_file.h"
#include "service/engine_lines.h"

// A budget as one engine sees it: the whole, and what the other running
// engines leave of it.
struct orvane_budget_view_t {
    std::string option;  // the option's name as the policy or the default names it
    long long total;
    long long left;
};

struct orvane_filter_input_t {
    const orvane_policy_t* policy;
    const char* engine;  // the engine entry's name
    const std::vector<orvane_option_decl_t>* declared;
    bool uci_ok;      // the engine has sent "uciok": its options are known
    bool pins_sent;   // the pinned values went to the engine already
    std::vector<orvane_budget_view_t> budgets;
};

struct orvane_filter_result_t {
    bool forward = true;
    std::string line;                // the line for the engine, without its end
    std::vector<std::string> before;  // lines for the engine before it (the pins)
    bool pins_sent = false;          // the pins are among "before"
    // What the server did, for the client's "info string" line and the log
    // (client words escaped); empty when the line passes as it came.
    std::string what;
    // A budgeted option set: its name (as declared) and the value granted.
    std::string granted_option;
    long long granted = 0;
};

// The commands that pass without a rule.
bool orvane_is_uci_command(const std::string& word);

// One command line (without its line end) through the filter.
orvane_filter_result_t orvane_filter_command(const orvane_filter_input_t& input,
                                             const std::string& line);

// The most a client of this engine could be granted of the declared option,
// for the max shown in its declaration; -1 when nothing limits it below
// the engine's own max.
long long orvane_option_shown_max(const orvane_policy_t& policy, const char* engine,
                                  const orvane_option_decl_t& option, long long budget_total);

// The text of the client's notice for what the filter did.
std::string orvane_filter_notice(const std::string& what);
