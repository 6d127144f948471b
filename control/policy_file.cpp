/*
 * Turns the policy text into an orvane_policy_t and answers rule questions over it.
 * orvane_policy_parse splits the text into lines, drops each line's Windows line end and leading
 * blanks, and hands each directive line to parse_directive. That function dispatches on the first
 * word to the list, count, budget, option and command readers. A line they refuse is recorded with
 * its number and reason, and the rest of the file still counts. The look-ups only read the parsed
 * policy; they compare option names through orvane_option_key, so letter case and runs of blanks
 * do not matter.
 */
#include "control/policy_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

const char orvane_policy_file_name[] = "orvane_agent.policy";

namespace {

bool is_blank(char c) {
    // The carriage return counts as a blank, so trimming and word splitting also drop a Windows
    // line end.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Splits off the first word; rest gets what follows it, leading blanks taken.
std::string first_word(std::string text, std::string* rest) {
    // text is a copy, so a caller may pass its rest string as both input and output, as words
    // does. text should begin with a non-blank: " a" gives an empty word with rest "a".
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) {
        ++end;
    }
    std::size_t next = end;
    while (next < text.size() && is_blank(text[next])) {
        ++next;
    }
    *rest = text.substr(next);
    return text.substr(0, end);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string rest = text;
    while (!rest.empty()) {
        out.push_back(first_word(rest, &rest));
    }
    return out;
}

// A whole decimal number without sign, at most 18 digits.
bool parse_count(const std::string& text, long long* out) {
    // Eighteen digits keep the value below 10^18, under the long long maximum of about 9.2 *
    // 10^18, so strtoll cannot overflow. The loop below refuses a sign or any other non-digit.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    *out = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// An address list line; false with the reason when an entry is not an
// address. The list counts as present either way.
bool parse_list(const std::string& rest, orvane_address_list_t* list, std::string* reason) {
    // This is set before any check, so a failed line still marks the list present. With no good
    // line, the entries stay empty and the list holds no address.
    list->present = true;
    std::vector<orvane_cidr_t> entries;
    for (const std::string& word : words(rest)) {
        orvane_cidr_t entry{};
        if (!orvane_cidr_parse(word, &entry)) {
            *reason = "not an address or CIDR: " + word;
            return false;
        }
        entries.push_back(entry);
    }
    if (entries.empty()) {
        *reason = "no address";
        return false;
    }
    // Entries join the list only when every word parsed, so one bad word drops the whole line.
    // Good lines of one directive add up across the file.
    list->entries.insert(list->entries.end(), entries.begin(), entries.end());
    return true;
}

// "<name> = <value>": the name trimmed, the value the rest of the line.
bool split_value(const std::string& text, std::string* name, std::string* value) {
    // The first " = " splits, and it needs a blank on each side. "Hash = 128" gives name Hash and
    // value 128, while "Hash=128" is refused.
    const std::size_t at = text.find(" = ");
    if (at == std::string::npos) {
        return false;
    }
    *name = trimmed(text.substr(0, at));
    *value = text.substr(at + 3);
    // The line's own end (a CR of a file written on Windows) is not part of it.
    while (!value->empty() && value->back() == '\r') {
        value->pop_back();
    }
    return !name->empty();
}

bool parse_option(const std::string& rest, orvane_option_rule_t* rule, std::string* reason) {
    std::string tail;
    // For "sf max Threads = 8", engine is sf, kind is max and tail is "Threads = 8". first_word
    // has already dropped the blanks after each word.
    rule->engine = first_word(rest, &tail);
    const std::string kind = first_word(tail, &tail);
    if (rule->engine.empty() || kind.empty()) {
        *reason = "option needs an engine, a rule and an option name";
        return false;
    }
    if (kind == "allow" || kind == "deny") {
        rule->kind = kind == "allow" ? orvane_option_rule_kind_t::allow
                                     : orvane_option_rule_kind_t::deny;
        rule->option = trimmed(tail);
        // A deny of "*" is refused, while an allow of "*" is taken.
        if (rule->option.empty() || (rule->option == "*" && kind == "deny")) {
            *reason = "option " + kind + " needs an option name";
            return false;
        }
        return true;
    }
    if (kind == "max" || kind == "pin") {
        rule->kind =
            kind == "max" ? orvane_option_rule_kind_t::max : orvane_option_rule_kind_t::pin;
        if (!split_value(tail, &rule->option, &rule->value)) {
            *reason = "option " + kind + " needs <option name> = <value>";
            return false;
        }
        long long number = 0;
        // Only max values are checked as numbers. A pin value is kept as written, including blanks
        // after it.
        if (kind == "max" && !parse_count(trimmed(rule->value), &number)) {
            *reason = "option max needs a whole number: " + rule->value;
            return false;
        }
        return true;
    }
    *reason = "unknown option rule: " + kind;
    return false;
}

// Reads one directive into the policy; false with the reason when it cannot.
bool parse_directive(const std::string& line, orvane_policy_t* policy, std::string* reason) {
    std::string rest;
    const std::string directive = first_word(line, &rest);
    if (directive == "allow" || directive == "manage" || directive == "proxy") {
        orvane_address_list_t* list = directive == "allow"    ? &policy->allow
                                      : directive == "manage" ? &policy->manage
                                                              : &policy->proxy;
        // Each allow, manage or proxy line appends to its list, so one list may span several
        // lines.
        return parse_list(rest, list, reason);
    }
    if (directive == "per-address") {
        long long count = 0;
        const std::vector<std::string> args = words(rest);
        if (args.size() != 1 || !parse_count(args[0], &count) || count < 1 || count > 64) {
            *reason = "per-address needs a number from 1 to 64";
            return false;
        }
        // A later per-address line replaces an earlier one.
        policy->per_address = static_cast<int>(count);
        return true;
    }
    if (directive == "budget") {
        std::vector<std::string> args = words(rest);
        if (args.size() < 2) {
            *reason = "budget needs an option name and a total or off";
            return false;
        }
        // The last word is the total or off, and the words before it form the option name. "budget
        // Move Overhead off" gives option "Move Overhead", off, total 0.
        orvane_budget_rule_t rule{"", args.back() == "off", 0};
        if (!rule.off && (!parse_count(args.back(), &rule.total) || rule.total < 1)) {
            *reason = "budget total is not a whole number above 0: " + args.back();
            return false;
        }
        args.pop_back();
        for (const std::string& word : args) {
            // Words are rejoined with single blanks, so runs of blanks in the name are not kept.
            rule.option += (rule.option.empty() ? "" : " ") + word;
        }
        policy->budgets.push_back(rule);
        return true;
    }
    if (directive == "option") {
        orvane_option_rule_t rule{};
        if (!parse_option(rest, &rule, reason)) {
            return false;
        }
        policy->options.push_back(rule);
        return true;
    }
    if (directive == "command") {
        const std::vector<std::string> args = words(rest);
        // Exactly three words are needed: "command sf allow go" gives engine sf and word go.
        if (args.size() != 3 || args[1] != "allow") {
            *reason = "command needs <engine> allow <word>";
            return false;
        }
        policy->commands.push_back({args[0], args[2]});
        return true;
    }
    *reason = "unknown directive: " + directive;
    return false;
}

bool engine_matches(const std::string& rule_engine, const char* engine) {
    return rule_engine == "*" || rule_engine == engine;
}

// How closely a rule fits: 0 not at all; the named engine counts above "*",
// and the named option above "*".
int option_fit(const orvane_option_rule_t& rule, const char* engine, const std::string& key) {
    if (!engine_matches(rule.engine, engine)) {
        return 0;
    }
    // Scores are 4 for a named engine and named option, 3 for a named engine with option "*", 2
    // for "*" with a named option, and 1 for "*" with "*". A named engine therefore outranks a
    // named option: for Hash on sf, "option sf allow *" (3) beats "option * deny Hash" (2).
    int fit = rule.engine == "*" ? 1 : 3;
    if (rule.option == "*") {
        return fit;
    }
    return orvane_option_key(rule.option) == key ? fit + 1 : 0;
}

}  // namespace

bool orvane_cidr_parse(const std::string& text, orvane_cidr_t* out) {
    const std::size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    if (!orvane_address_parse(address.c_str(), &out->address)) {
        return false;
    }
    const int bits = out->address.family == 4 ? 32 : 128;
    out->prefix = bits;
    if (slash == std::string::npos) {
        return true;
    }
    // "::ffff:10.0.0.0/104" is held as IPv4: its prefix counts IPv6 bits.
    const bool mapped = out->address.family == 4 && address.find(':') != std::string::npos;
    long long prefix = 0;
    if (!parse_count(text.substr(slash + 1), &prefix) || prefix > (mapped ? 128 : bits)) {
        return false;
    }
    if (mapped) {
        // The mapped form's first 96 bits are fixed, so prefixes 96 to 128 become IPv4 prefixes 0
        // to 32. For example, /104 becomes /8.
        if (prefix < 96) {
            return false;
        }
        prefix -= 96;
    }
    out->prefix = static_cast<int>(prefix);
    return true;
}

bool orvane_address_list_holds(const orvane_address_list_t& list, const char* shown_address) {
    if (!list.present) {
        return true;
    }
    orvane_address_t address{};
    if (!orvane_address_parse(shown_address, &address)) {
        // A shown address that does not parse lies in no present list.
        return false;
    }
    for (const orvane_cidr_t& entry : list.entries) {
        if (entry.address.family != address.family) {
            continue;
        }
        // For prefix 20, full is 2 bytes compared whole and rest is 4 bits of the third byte. A
        // prefix of 0 compares nothing and holds every address of the family.
        const int full = entry.prefix / 8;
        const int rest = entry.prefix % 8;
        if (std::memcmp(entry.address.bytes, address.bytes, static_cast<std::size_t>(full)) != 0) {
            continue;
        }
        // The mask keeps the top rest bits of a byte: rest 3 gives (0xFF00 >> 3) & 0xFF = 0xE0.
        // When rest is 0, the byte at index full is not compared.
        const unsigned mask = (0xFF00u >> rest) & 0xFFu;
        if (rest == 0 || ((entry.address.bytes[full] ^ address.bytes[full]) & mask) == 0) {
            return true;
        }
    }
    return false;
}

std::string orvane_option_key(const std::string& name) {
    std::string key;
    // " Move  Overhead " gives "move overhead": both ends trimmed, each run of blanks made one
    // space, letters lowered.
    for (char c : trimmed(name)) {
        if (is_blank(c)) {
            if (key.empty() || key.back() != ' ') {
                key += ' ';
            }
        } else {
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return key;
}

orvane_policy_t orvane_policy_parse(const std::string& text,
                                    std::vector<orvane_policy_problem_t>* problems) {
    orvane_policy_t policy;
    policy.from_file = true;
    std::istringstream lines(text);
    std::string raw;
    // number counts every line, blank and comment lines included, so a reported number matches the
    // file's own line.
    for (int number = 1; std::getline(lines, raw); ++number) {
        // Blanks at the line's end belong to a pinned value; only the line
        // end of a file written on Windows is dropped.
        std::string line = raw;
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // When the line is all spaces and tabs, find_first_not_of gives npos and erase clears the
        // whole line.
        line.erase(0, line.find_first_not_of(" \t"));
        if (trimmed(line).empty() || line[0] == '#') {
            continue;
        }
        std::string reason;
        if (!parse_directive(line, &policy, &reason)) {
            problems->push_back({number, reason});
        }
    }
    return policy;
}

orvane_option_verdict_t orvane_policy_option(const orvane_policy_t& policy, const char* engine,
                                             const std::string& option) {
    const std::string key = orvane_option_key(option);
    // There are two passes. The first finds the closest fit among all rules, and the second
    // applies only rules of that fit. With no fitting rule, the verdict stays all false.
    int best = 0;
    for (const orvane_option_rule_t& rule : policy.options) {
        const int fit = option_fit(rule, engine, key);
        best = fit > best ? fit : best;
    }
    orvane_option_verdict_t verdict;
    if (best == 0) {
        return verdict;
    }
    // Only the closest rules count; among them deny wins, then pin.
    for (const orvane_option_rule_t& rule : policy.options) {
        if (option_fit(rule, engine, key) != best) {
            continue;
        }
        switch (rule.kind) {
        case orvane_option_rule_kind_t::deny:
            verdict.deny = true;
            break;
        case orvane_option_rule_kind_t::allow:
            verdict.allow = true;
            break;
        case orvane_option_rule_kind_t::max: {
            const long long max = std::strtoll(trimmed(rule.value).c_str(), nullptr, 10);
            // Several max rules at the best fit give the smallest: values 8 and 4 leave max 4.
            verdict.max = verdict.has_max && verdict.max < max ? verdict.max : max;
            verdict.has_max = true;
            break;
        }
        case orvane_option_rule_kind_t::pin:
            verdict.has_pin = true;
            // Several pins at the best fit leave the one latest in the file.
            verdict.pin = rule.value;
            break;
        }
    }
    return verdict;
}

std::vector<orvane_pin_t> orvane_policy_pins(const orvane_policy_t& policy, const char* engine) {
    std::vector<orvane_pin_t> pins;
    for (const orvane_option_rule_t& rule : policy.options) {
        if (rule.kind != orvane_option_rule_kind_t::pin || !engine_matches(rule.engine, engine)) {
            continue;
        }
        const std::string key = orvane_option_key(rule.option);
        // Only one pin is kept per option key. A later rule for an option already listed is
        // skipped, and the name keeps the spelling of the first rule.
        bool listed = false;
        for (const orvane_pin_t& pin : pins) {
            listed = listed || orvane_option_key(pin.option) == key;
        }
        // The pin in force is the one the option's verdict names.
        const orvane_option_verdict_t verdict = orvane_policy_option(policy, engine, rule.option);
        // The verdict may carry another rule's value. With "option * pin Hash = 16" then "option
        // sf pin Hash = 64", engine sf gets 64 under the first rule's name. A closer allow or deny
        // leaves the option without a pin.
        if (!listed && verdict.has_pin && !verdict.deny) {
            pins.push_back({rule.option, verdict.pin});
        }
    }
    return pins;
}

bool orvane_policy_command_allowed(const orvane_policy_t& policy, const char* engine,
                                   const std::string& word) {
    for (const orvane_command_rule_t& rule : policy.commands) {
        // The first matching rule answers, so with no command lines no extra word passes.
        if (engine_matches(rule.engine, engine) && (rule.word == "*" || rule.word == word)) {
            return true;
        }
    }
    return false;
}

bool orvane_policy_all_commands(const orvane_policy_t& policy, const char* engine) {
    for (const orvane_command_rule_t& rule : policy.commands) {
        // Only a "*" word counts here; rules naming single words never make every line pass.
        if (engine_matches(rule.engine, engine) && rule.word == "*") {
            return true;
        }
    }
    return false;
}

const orvane_budget_rule_t* orvane_policy_budget(const orvane_policy_t& policy,
                                                 const std::string& option) {
    const orvane_budget_rule_t* found = nullptr;
    for (const orvane_budget_rule_t& rule : policy.budgets) {
        // Keys are compared, so "budget threads 8" matches the option Threads. The pointer refers
        // into policy.budgets and stays valid only while that policy lives.
        if (orvane_option_key(rule.option) == orvane_option_key(option)) {
            found = &rule;  // the last line for an option counts
        }
    }
    return found;
}
