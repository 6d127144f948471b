// The operator's policy file "orvane_agent.policy": who may connect, who may
// manage, how many clients one address may hold, the shared budgets of
// Threads and Hash, and what a client may send its engine. This file holds
// the text's parsing and the rule look-ups, pure functions of the text, so
// that every directive is tested without a server; control/policy.h keeps the
// policy in force.
//
// One directive a line; '#' starts a comment line; blank lines are skipped;
// words are separated by blanks; an option name may hold blanks, and a
// rule's value follows " = " (the rest of the line, blanks kept):
//   allow <address or CIDR> ...          the engine ports serve only these
//   manage <address or CIDR> ...         the management port answers only these
//   proxy <address or CIDR> ...          balancers whose PROXY header is read
//   per-address <n>                      at most n clients of one address, per engine
//   budget <option> <total> | off        a shared budget over all engines
//   option <engine>|* allow <option name> | *
//   option <engine>|* deny <option name>
//   option <engine>|* max <option name> = <n>
//   option <engine>|* pin <option name> = <value>
//   command <engine>|* allow <word> | *
#pragma once

#include <string>
#include <vector>

#include "net/address_text.h"

extern const char orvane_policy_file_name[];

// An address with the number of leading bits that must match (32 or 128 for
// a single address).
struct orvane_cidr_t {
    orvane_address_t address;
    int prefix;
};

// A list of addresses; present once a line of its directive was seen, even a
// line that could not be read, so that a mistyped list admits nobody rather
// than everybody.
struct orvane_address_list_t {
    bool present = false;
    std::vector<orvane_cidr_t> entries;
};

enum class orvane_option_rule_kind_t { allow, deny, max, pin };

struct orvane_option_rule_t {
    std::string engine;  // an engine name, or "*"
    orvane_option_rule_kind_t kind;
    std::string option;  // the option name; "*" for allow of every option
    std::string value;   // max: the number; pin: the value
};

struct orvane_command_rule_t {
    std::string engine;  // an engine name, or "*"
    std::string word;    // a command word, or "*"
};

struct orvane_budget_rule_t {
    std::string option;
    bool off;
    long long total;
};

// A line of the file that was skipped, and why.
struct orvane_policy_problem_t {
    int line;
    std::string reason;
};

struct orvane_policy_t {
    bool from_file = false;  // false: no file, the defaults
    orvane_address_list_t allow;
    orvane_address_list_t manage;
    orvane_address_list_t proxy;
    int per_address = 0;  // 0: no limit
    std::vector<orvane_budget_rule_t> budgets;
    std::vector<orvane_option_rule_t> options;
    std::vector<orvane_command_rule_t> commands;
};

// Reads the text of a policy file. Lines that cannot be read are skipped and
// reported in problems.
orvane_policy_t orvane_policy_parse(const std::string& text,
                                    std::vector<orvane_policy_problem_t>* problems);

// An address text, or an address/prefix, as a list entry; false when it is
// neither.
bool orvane_cidr_parse(const std::string& text, orvane_cidr_t* out);
// Whether the shown address lies in the list's entries (zones are not
// compared). An absent list holds every address.
bool orvane_address_list_holds(const orvane_address_list_t& list, const char* shown_address);

// Option names as engines compare them: letter case ignored and any run of
// blanks equal to one; blanks at either end do not count.
std::string orvane_option_key(const std::string& name);

// What the rules say of one option of one engine. A rule for the named
// engine wins over one for "*"; a rule naming the option wins over "allow *".
struct orvane_option_verdict_t {
    bool deny = false;
    bool allow = false;  // pass as the client wrote it
    bool has_max = false;
    long long max = 0;
    bool has_pin = false;
    std::string pin;
};
orvane_option_verdict_t orvane_policy_option(const orvane_policy_t& policy, const char* engine,
                                             const std::string& option);
// The pins in force for the engine, one per option.
struct orvane_pin_t {
    std::string option;
    std::string value;
};
std::vector<orvane_pin_t> orvane_policy_pins(const orvane_policy_t& policy, const char* engine);
// Whether a command word other than the UCI ones passes ("*" rules included).
bool orvane_policy_command_allowed(const orvane_policy_t& policy, const char* engine,
                                   const std::string& word);
// Whether every line passes unread ("command ... allow *").
bool orvane_policy_all_commands(const orvane_policy_t& policy, const char* engine);
// The budget rule for an option, or null when the file sets none.
const orvane_budget_rule_t* orvane_policy_budget(const orvane_policy_t& policy,
                                                 const std::string& option);
