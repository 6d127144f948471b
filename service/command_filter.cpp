/*
 * Splits one client line into blank-separated words, lets the first word through only if it is a
 * UCI command or the policy allows it, and sends setoption lines through a check by the option's
 * declared type, the policy's verdict and the budgets left. Each path ends in either a forwarded
 * line, sometimes rewritten in canonical form, or a held result whose text becomes the client's
 * notice. The first forwarded isready, position or go, while pins are unsent, also carries the
 * policy's pinned values in "before". orvane_option_shown_max works out a declared maximum from
 * the same engine, operator and budget limits that filter_spin clamps to.
 */
#include "service/command_filter.h"

#include <cctype>

#include "core/log_text.h"

namespace {

// Matched exactly and case-sensitively against the first word, so "GO" or "Uci" is not a UCI
// command here.
const char* const uci_commands[] = {"uci",        "debug", "isready", "setoption",
                                    "register",   "ucinewgame", "position", "go",
                                    "stop",       "ponderhit",  "quit"};
// The client's first command that needs the pinned values in the engine.
const char* const pin_commands[] = {"isready", "position", "go"};

// The line arrives without its line end, so newline is not a blank; a trailing carriage return is
// treated as one.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The words of a line and where each begins.
struct word_t {
    std::string text;
    std::size_t begin;
    std::size_t end;
};
// Example: "  go  depth 5" gives "go" [2,4), "depth" [6,11), "5" [12,13). Runs of blanks and
// trailing blanks never yield an empty word.
std::vector<word_t> words_of(const std::string& line) {
    std::vector<word_t> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_blank(line[at])) {
            ++at;
        }
        const std::size_t begin = at;
        while (at < line.size() && !is_blank(line[at])) {
            ++at;
        }
        if (at > begin) {
            words.push_back({line.substr(begin, at - begin), begin, at});
        }
    }
    return words;
}

// Client text goes into log lines and notices, so it is escaped by orvane_log_safe_text before it
// is quoted.
std::string quoted(const std::string& client_text) {
    return "\"" + orvane_log_safe_text(client_text) + "\"";
}

std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Names are compared in orvane_option_key form, and the first match wins; the pointer stays valid
// only while declared is unchanged.
const orvane_option_decl_t* find_declared(const std::vector<orvane_option_decl_t>& declared,
                                          const std::string& name) {
    const std::string key = orvane_option_key(name);
    for (const orvane_option_decl_t& option : declared) {
        if (orvane_option_key(option.name) == key) {
            return &option;
        }
    }
    return nullptr;
}

const orvane_budget_view_t* find_budget(const std::vector<orvane_budget_view_t>& budgets,
                                        const std::string& name) {
    const std::string key = orvane_option_key(name);
    for (const orvane_budget_view_t& budget : budgets) {
        if (orvane_option_key(budget.option) == key) {
            return &budget;
        }
    }
    return nullptr;
}

std::string canonical(const std::string& name, const std::string& value) {
    return "setoption name " + name + " value " + value;
}

// forward is false and line stays empty, so only the reason text reaches the relay.
orvane_filter_result_t held(const std::string& what) {
    orvane_filter_result_t result;
    result.forward = false;
    result.what = what;
    return result;
}

// forward keeps its default of true; what is empty unless a rewrite must be reported.
orvane_filter_result_t forwarded(const std::string& line, const std::string& what = "") {
    orvane_filter_result_t result;
    result.line = line;
    result.what = what;
    return result;
}

// A spin value: clamped into the declared range, the operator's max and
// the budget left.
orvane_filter_result_t filter_spin(const orvane_filter_input_t& input,
                                   const orvane_option_decl_t& option,
                                   const orvane_option_verdict_t& verdict,
                                   const std::string& asked_text) {
    const std::string name = quoted(option.name);
    long long asked = 0;
    if (!orvane_parse_whole_number(asked_text, &asked)) {
        return held("option " + name + " not passed (" + quoted(asked_text) +
                    " is not a whole number)");
    }
    long long value = asked;
    const char* why = nullptr;
    if (option.has_max && value > option.max) {
        value = option.max;
        why = "the engine's max";
    }
    if (verdict.has_max && value > verdict.max) {
        value = verdict.max;
        why = "the operator's max";
    }
    const orvane_budget_view_t* budget = find_budget(input.budgets, option.name);
    if (budget != nullptr && value > budget->left) {
        value = budget->left;
        why = "what the server's budget has left";
    }
    // The engine's min is applied last, so it overrides every cap below it. Example: asked 64,
    // engine max 1024, operator max 16, budget left 8, min 1 gives 8 with the budget as the
    // reason. With budget left 0 the result is 1, and the reason stays the budget's.
    if (option.has_min && value < option.min) {
        value = option.min;
        why = why == nullptr ? "the engine's min" : why;
    }
    orvane_filter_result_t result = forwarded(canonical(option.name, std::to_string(value)));
    // A notice is written only when the granted value differs from the value asked.
    if (value != asked) {
        result.what = "option " + name + " set to " + std::to_string(value) + " (asked " +
                      quoted(asked_text) + "; " + why + ")";
    }
    // The grant is recorded for every budgeted option, even when unchanged, so the relay can count
    // it against the budget.
    if (budget != nullptr) {
        result.granted_option = option.name;
        result.granted = value;
    }
    return result;
}

orvane_filter_result_t filter_setoption(const orvane_filter_input_t& input,
                                        const std::string& line,
                                        const std::vector<word_t>& words) {
    // setoption name <name> [value <value>]: the name may hold blanks, the
    // value is the rest of the line.
    if (words.size() < 3 || words[1].text != "name") {
        return held("setoption " + quoted(line) + " not passed (no option name)");
    }
    // The name is every word between "name" and "value", joined by single blanks: "setoption name
    // Skill  Level value 5" gives "Skill Level".
    std::size_t at = 2;
    std::string name;
    while (at < words.size() && words[at].text != "value") {
        name += (name.empty() ? "" : " ") + words[at++].text;
    }
    const bool has_value = at < words.size();
    std::string value;
    if (has_value) {
        // The value is the rest of the line after the "value" word, trimmed at both ends with
        // inner blanks kept: "value  a b " gives "a b".
        std::size_t begin = words[at].end;
        while (begin < line.size() && is_blank(line[begin])) {
            ++begin;
        }
        value = line.substr(begin);
        while (!value.empty() && is_blank(value.back())) {
            value.pop_back();
        }
    }
    // Reached by a line such as "setoption name value 3", which has three words but no name.
    if (name.empty()) {
        return held("setoption " + quoted(line) + " not passed (no option name)");
    }
    const orvane_option_verdict_t verdict =
        orvane_policy_option(*input.policy, input.engine, name);
    const orvane_option_decl_t* option = find_declared(*input.declared, name);
    const std::string shown = quoted(option != nullptr ? option->name : name);
    // Deny is checked before the pin, and a pinned value is forwarded even before uciok or for an
    // option the engine never declared.
    if (verdict.deny) {
        return held("option " + shown + " not passed (denied by the server's policy)");
    }
    if (verdict.has_pin) {
        const std::string pinned_name = option != nullptr ? option->name : name;
        return forwarded(canonical(pinned_name, verdict.pin),
                         "option " + shown + " set to the server's pinned value");
    }
    // A spin with a budget or an operator max must go through the clamp even when the policy
    // allows it.
    const bool budgeted =
        option != nullptr && option->type == orvane_option_type_t::spin &&
        (find_budget(input.budgets, option->name) != nullptr || verdict.has_max);
    // Forwards the client's line exactly as sent, spacing included.
    if (verdict.allow && !budgeted) {
        return forwarded(line);
    }
    // Until uciok the declared options are incomplete, so no typed check can be made.
    if (!input.uci_ok) {
        return held("option " + shown + " not passed (the engine has not sent uciok yet)");
    }
    if (option == nullptr) {
        return held("option " + shown + " not passed (the engine declares no such option)");
    }
    switch (option->type) {
    case orvane_option_type_t::spin:
        return filter_spin(input, *option, verdict, value);
    case orvane_option_type_t::check:
        // The value is lowered before it is forwarded, so "TRUE" reaches the engine as "true".
        if (lower(value) != "true" && lower(value) != "false") {
            return held("option " + shown + " not passed (" + quoted(value) +
                        " is not true or false)");
        }
        return forwarded(canonical(option->name, lower(value)));
    case orvane_option_type_t::combo:
        // Choices match without regard to case, and the engine's own spelling of the choice is
        // sent.
        for (const std::string& var : option->vars) {
            if (lower(var) == lower(value)) {
                return forwarded(canonical(option->name, var));
            }
        }
        return held("option " + shown + " not passed (" + quoted(value) +
                    " is none of its choices)");
    case orvane_option_type_t::button:
        // Any value given with a button is dropped.
        return forwarded("setoption name " + option->name);
    case orvane_option_type_t::string:
        // GUIs send their opponent's name; no engine reads it as a path.
        if (orvane_option_key(option->name) == "uci_opponent") {
            return forwarded(canonical(option->name, value));
        }
        return held("option " + shown +
                    " not passed (text options stay as the server's operator set them)");
    case orvane_option_type_t::other:
        break;
    }
    return held("option " + shown + " not passed (its type is unknown)");
}

}  // namespace

bool orvane_is_uci_command(const std::string& word) {
    for (const char* command : uci_commands) {
        if (word == command) {
            return true;
        }
    }
    return false;
}

orvane_filter_result_t orvane_filter_command(const orvane_filter_input_t& input,
                                             const std::string& line) {
    const std::vector<word_t> words = words_of(line);
    if (words.empty()) {
        return forwarded(line);  // empty lines pass as they are
    }
    const std::string& word = words[0].text;
    const bool uci = orvane_is_uci_command(word);
    if (!uci && !orvane_policy_command_allowed(*input.policy, input.engine, word)) {
        return held("command " + quoted(word) + " not passed (not a UCI command)");
    }
    orvane_filter_result_t result =
        word == "setoption" ? filter_setoption(input, line, words) : forwarded(line);
    // Held lines never carry pins, and once the pins have been sent they are never added again.
    if (!result.forward || input.pins_sent) {
        return result;
    }
    // result.pins_sent tells the relay to set input.pins_sent for later lines; the filter itself
    // keeps no state.
    for (const char* command : pin_commands) {
        if (word == command) {
            for (const orvane_pin_t& pin : orvane_policy_pins(*input.policy, input.engine)) {
                const orvane_option_decl_t* option = find_declared(*input.declared, pin.option);
                result.before.push_back(
                    canonical(option != nullptr ? option->name : pin.option, pin.value));
            }
            result.pins_sent = true;
        }
    }
    return result;
}

// The result is the lowest of the engine's max, the operator's max and a non-negative budget
// total, raised to the engine's min. Example: engine max 1024 and budget total 16 give 16. A
// non-spin option, or one without a max, gives -1.
long long orvane_option_shown_max(const orvane_policy_t& policy, const char* engine,
                                  const orvane_option_decl_t& option, long long budget_total) {
    if (option.type != orvane_option_type_t::spin || !option.has_max) {
        return -1;
    }
    long long max = option.max;
    const orvane_option_verdict_t verdict = orvane_policy_option(policy, engine, option.name);
    if (verdict.has_max && verdict.max < max) {
        max = verdict.max;
    }
    if (budget_total >= 0 && budget_total < max) {
        max = budget_total;
    }
    if (option.has_min && max < option.min) {
        max = option.min;
    }
    // A limit that is not below the engine's own max is reported as -1, and the declaration is
    // shown unchanged.
    return max < option.max ? max : -1;
}

// Every notice carries the same "info string" prefix, so a UCI client reads it as engine
// information.
std::string orvane_filter_notice(const std::string& what) {
    return "info string Agent Server: " + what;
}
