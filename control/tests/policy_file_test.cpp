/*
 * Checks orvane_policy_parse, which reads directive lines (allow, manage, proxy, per-address,
 * budget, option, command) into an orvane_policy_t and records one problem per bad line, together
 * with the lookups that answer from a policy: address lists, budgets, option verdicts, pins and
 * command rules. Each test parses literal text and then questions the result mostly through the
 * lookup functions, looking at fields directly only for counts and flags.
 */
#include "control/policy_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

orvane_policy_t parse(const std::string& text, std::vector<orvane_policy_problem_t>* problems) {
    return orvane_policy_parse(text, problems);
}

// The CRLF-ended allow line is accepted, and its two addresses plus fd00::/8 give three entries.
// The six bad lines at the end are an unknown directive, a non-number per-address, a non-number
// budget, a non-number max, a pin without '=', and a command deny. Each is reported while earlier
// values stand: per_address stays 2 after "per-address none".
TEST(policy_file, directives_and_skipped_lines) {
    std::vector<orvane_policy_problem_t> problems;
    const orvane_policy_t policy = parse(
        "# a club\n"
        "\n"
        "allow 10.1.0.0/16 127.0.0.1\r\n"
        "allow fd00::/8\n"
        "manage 127.0.0.1 ::1\n"
        "proxy 10.9.9.9\n"
        "per-address 2\n"
        "budget Threads 12\n"
        "budget Hash off\n"
        "option * pin SyzygyPath = /srv/syzygy tables \n"
        "option sf max Hash = 512\n"
        "option * allow Book File\n"
        "option * deny Debug Log File\n"
        "command * allow d\n"
        "command sf allow *\n"
        "frobnicate 1\n"
        "per-address none\n"
        "budget Threads many\n"
        "option * max Hash = lots\n"
        "option * pin Hash 8\n"
        "command * deny d\n",
        &problems);
    EXPECT_TRUE(policy.from_file);
    EXPECT_TRUE(policy.allow.present);
    EXPECT_EQ(policy.allow.entries.size(), 3u);
    EXPECT_EQ(policy.manage.entries.size(), 2u);
    EXPECT_EQ(policy.proxy.entries.size(), 1u);
    EXPECT_EQ(policy.per_address, 2);
    // Budget names match without regard to case: "threads" finds the Threads line.
    ASSERT_NE(orvane_policy_budget(policy, "threads"), nullptr);
    EXPECT_EQ(orvane_policy_budget(policy, "threads")->total, 12);
    EXPECT_TRUE(orvane_policy_budget(policy, "Hash")->off);
    EXPECT_EQ(orvane_policy_budget(policy, "Ponder"), nullptr);
    EXPECT_EQ(policy.options.size(), 4u);
    EXPECT_EQ(policy.commands.size(), 2u);
    // Each bad line by its number, with its reason.
    std::vector<int> lines;
    for (const orvane_policy_problem_t& problem : problems) {
        lines.push_back(problem.line);
        EXPECT_FALSE(problem.reason.empty());
    }
    // Problem numbers count every line from 1, comment and blank lines included.
    EXPECT_EQ(lines, (std::vector<int>{16, 17, 18, 19, 20, 21}));
    EXPECT_NE(problems[0].reason.find("frobnicate"), std::string::npos);
    // A pin's value keeps its blanks.
    ASSERT_EQ(orvane_policy_pins(policy, "sf").size(), 1u);
    // The "*" pin applies to sf, which has none of its own; the blank after '=' is dropped, but
    // inner and trailing blanks stay.
    EXPECT_EQ(orvane_policy_pins(policy, "sf")[0].value, "/srv/syzygy tables ");
}

// A mistyped address or an empty list still marks the list present, so it matches nothing rather
// than every address; only a list with no line at all matches everything.
TEST(policy_file, a_mistyped_list_closes) {
    std::vector<orvane_policy_problem_t> problems;
    const orvane_policy_t policy = parse("allow 10.0.0.256\nmanage\n", &problems);
    EXPECT_EQ(problems.size(), 2u);
    EXPECT_TRUE(policy.allow.present);
    EXPECT_FALSE(orvane_address_list_holds(policy.allow, "127.0.0.1"));
    EXPECT_FALSE(orvane_address_list_holds(policy.manage, "127.0.0.1"));
    // No line at all: every address.
    EXPECT_TRUE(orvane_address_list_holds(orvane_policy_t().allow, "127.0.0.1"));
    EXPECT_TRUE(orvane_address_list_holds(orvane_policy_t().manage, "::1"));
}

TEST(policy_file, address_matching) {
    struct case_t {
        const char* entry;
        const char* address;
        bool holds;
    };
    const case_t cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.1.0.0/16", "10.1.255.7", true},
        {"10.1.0.0/16", "10.2.0.1", false},
        {"10.1.2.3/0", "192.0.2.1", true},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"10.0.0.0/8", "::1", false},
        {"::1", "::1", true},
        {"::1/128", "::2", false},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"fe80::/10", "fe80::1%eth0", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"::ffff:10.0.0.0/104", "10.0.0.9", true},
        {"::ffff:10.0.0.0/104", "11.0.0.9", false},
    };
    for (const case_t& c : cases) {
        orvane_address_list_t list;
        list.present = true;
        orvane_cidr_t entry{};
        ASSERT_TRUE(orvane_cidr_parse(c.entry, &entry)) << c.entry;
        list.entries.push_back(entry);
        EXPECT_EQ(orvane_address_list_holds(list, c.address), c.holds)
            << c.entry << " " << c.address;
    }
    orvane_cidr_t entry{};
    // These are rejected: a prefix above 32 or 128, an empty or negative prefix, a three-part IPv4
    // address, a host name, and a mapped address with /64.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "host", "::ffff:1.2.3.4/64",
                            "10.0.0.0/-1"}) {
        EXPECT_FALSE(orvane_cidr_parse(bad, &entry)) << bad;
    }
}

// Option names compare by orvane_option_key: lowercased, with blank and tab runs collapsed to one
// blank and the ends trimmed. An engine's own rule overrides the "*" rule for the same name, so sf
// allows Debug Log File despite the wildcard deny. A rule naming the option outranks "allow *", so
// sf's Hash with a max is not allowed, while Ponder is. sf's own pin replaces the "*" pin, leaving
// one pin.
TEST(policy_file, option_rules_by_engine_and_name) {
    std::vector<orvane_policy_problem_t> problems;
    const orvane_policy_t policy = parse(
        "option * allow *\n"
        "option * deny Debug  log file\n"
        "option * max Hash = 1024\n"
        "option sf max Hash = 256\n"
        "option * pin SyzygyPath = /srv/a\n"
        "option sf pin SyzygyPath = /srv/b\n"
        "option sf allow debug log FILE\n",
        &problems);
    EXPECT_TRUE(problems.empty());
    const orvane_option_verdict_t any = orvane_policy_option(policy, "other", "debug log file");
    EXPECT_TRUE(any.deny);
    EXPECT_FALSE(orvane_policy_option(policy, "sf", "Debug Log File").deny);
    EXPECT_TRUE(orvane_policy_option(policy, "sf", "Debug Log File").allow);
    EXPECT_EQ(orvane_policy_option(policy, "other", "hash").max, 1024);
    EXPECT_EQ(orvane_policy_option(policy, "sf", "Hash").max, 256);
    EXPECT_FALSE(orvane_policy_option(policy, "sf", "Hash").allow);  // the named rule is closer
    EXPECT_TRUE(orvane_policy_option(policy, "sf", "Ponder").allow);
    EXPECT_EQ(orvane_policy_option(policy, "sf", "SyzygyPath").pin, "/srv/b");
    EXPECT_EQ(orvane_policy_option(policy, "x", "syzygypath").pin, "/srv/a");
    const std::vector<orvane_pin_t> pins = orvane_policy_pins(policy, "sf");
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].value, "/srv/b");
    EXPECT_EQ(orvane_option_key("  Debug \t Log  FILE "), "debug log file");
}

// "command * allow d" lets every engine use d, and "command sf allow *" lets sf use any command;
// orvane_policy_all_commands is true only for the engine with the wildcard rule.
TEST(policy_file, command_rules) {
    std::vector<orvane_policy_problem_t> problems;
    const orvane_policy_t policy = parse("command * allow d\ncommand sf allow *\n", &problems);
    EXPECT_TRUE(orvane_policy_command_allowed(policy, "x", "d"));
    EXPECT_FALSE(orvane_policy_command_allowed(policy, "x", "eval"));
    EXPECT_TRUE(orvane_policy_command_allowed(policy, "sf", "eval"));
    EXPECT_TRUE(orvane_policy_all_commands(policy, "sf"));
    EXPECT_FALSE(orvane_policy_all_commands(policy, "x"));
}

}  // namespace
