/*
 * Checks orvane_parse_engine_line, which sorts one configuration line into skipped, engine,
 * too_long or syntax and fills an orvane_engine_line_t with name, port, executable, arguments and,
 * on refusal, the token and character. The first test drives a table of lines through the field
 * rules. The second shows which characters refuse a line, and that the report names the token and
 * the first such character.
 */
#include "control/engine_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lines that start with '#', a blank, a tab or '\r', and empty lines, are skipped outright rather
// than trimmed. Tokens split on runs of blanks and tabs, only the first argument token is kept
// ("-t -v" gives "-t"), and a trailing '\r' is dropped. ".exe" is appended unless the executable
// already ends in lowercase ".exe": "ALPHA.EXE" becomes "ALPHA.EXE.exe", "alpha.exe.old" stays as
// it is, and a bare name gives an empty port and ".exe".
TEST(engine_scan, parse_rules) {
    // A 256-character name makes a line too_long. In the 252-x case, 252 characters plus the
    // appended ".exe" also reach 256, and that line is too_long as well.
    const std::string long_token(256, 'n');
    struct case_t {
        std::string line;
        orvane_line_kind_t kind;
        const char* name;
        const char* port;
        const char* exe;
        const char* args;
        // True when the parser added ".exe" itself.
        bool appended;
    };
    const case_t cases[] = {
        {"# alpha 5001 alpha.exe", orvane_line_kind_t::skipped, "", "", "", "", false},
        {"", orvane_line_kind_t::skipped, "", "", "", "", false},
        {"  beta 5004 beta.exe", orvane_line_kind_t::skipped, "", "", "", "", false},
        {"\tbeta 5004 beta.exe", orvane_line_kind_t::skipped, "", "", "", "", false},
        {"\rbeta 5004 beta.exe", orvane_line_kind_t::skipped, "", "", "", "", false},
        {"alpha 5001 alpha.exe -t", orvane_line_kind_t::engine, "alpha", "5001", "alpha.exe", "-t",
         false},
        {"alpha\t5001  alpha.exe -t -v", orvane_line_kind_t::engine, "alpha", "5001", "alpha.exe",
         "-t", false},
        {"alpha 5001 alpha.exe -t\r", orvane_line_kind_t::engine, "alpha", "5001", "alpha.exe",
         "-t", false},
        {"gamma 5003 gamma", orvane_line_kind_t::engine, "gamma", "5003", "gamma.exe", "", true},
        {"alpha 5001 ALPHA.EXE", orvane_line_kind_t::engine, "alpha", "5001", "ALPHA.EXE.exe", "",
         true},
        {"alpha 5001 alpha.exe.old", orvane_line_kind_t::engine, "alpha", "5001", "alpha.exe.old",
         "", false},
        {"delta", orvane_line_kind_t::engine, "delta", "", ".exe", "", true},
        {"e 1 e.exe a:b:c", orvane_line_kind_t::engine, "e", "1", "e.exe", "a:b:c", false},
        {long_token + " 5001 x.exe", orvane_line_kind_t::too_long, "", "", "", "", false},
        {"alpha 5001 " + std::string(252, 'x'), orvane_line_kind_t::too_long, "", "", "", "",
         false},
        {"alpha 5001 a.exe " + std::string(255, 'a'), orvane_line_kind_t::engine, "alpha", "5001",
         "a.exe", nullptr, false},
    };
    for (const case_t& c : cases) {
        orvane_engine_line_t line{};
        orvane_line_kind_t kind = orvane_parse_engine_line(c.line, &line);
        ASSERT_EQ(kind, c.kind) << c.line;
        // Only engine lines carry fields; for the other kinds the kind alone is checked.
        if (kind != orvane_line_kind_t::engine) {
            continue;
        }
        EXPECT_EQ(line.name, c.name) << c.line;
        EXPECT_EQ(line.port, c.port) << c.line;
        EXPECT_EQ(line.exe, c.exe) << c.line;
        // A null args skips the check; it is used for the 255-character argument, whose stored
        // form this table leaves open.
        if (c.args != nullptr) {
            EXPECT_EQ(line.args, c.args) << c.line;
        }
        EXPECT_EQ(line.exe_appended, c.appended) << c.line;
    }
}

// Each character that cmd reads as syntax refuses the line, in whichever of
// the three tokens that reach a command line it stands; the report names the
// token and the first such character. Characters that are plain text to cmd
// in these places are accepted.
TEST(engine_scan, syntax_characters_refuse_a_line) {
    struct case_t {
        std::string line;
        const char* token;  // null: accepted
        char character;
    };
    // Refused characters are & | < > ^ % " ( and ); the accepted line shows that ; , = ! * ? : ~ /
    // . - _ @ # $ ' and ` pass. The name is checked before the other tokens, and within a token
    // the leftmost refused character counts ("a>b&c" reports '>'). The port token is not among the
    // three named.
    const case_t cases[] = {
        {"e 1 e.exe --x:&&touch:CANARY", "arguments", '&'},
        {"e 1 e.exe a|b", "arguments", '|'},
        {"e 1 e.exe <in", "arguments", '<'},
        {"e 1 e.exe >out", "arguments", '>'},
        {"e 1 e.exe a^b", "arguments", '^'},
        {"e 1 e.exe %PATH%", "arguments", '%'},
        {"e 1 e.exe \"q\"", "arguments", '"'},
        {"e 1 e.exe (a)", "arguments", '('},
        {"e 1 e.exe a)", "arguments", ')'},
        {"R&D 1 e.exe", "name", '&'},
        {"e(1) 1 e.exe", "name", '('},
        {"e 1 e%x%.exe", "executable", '%'},
        {"e 1 e^ x", "executable", '^'},
        {"a&b 1 c|d.exe e>f", "name", '&'},  // the first token that holds one
        {"e 1 e.exe a>b&c", "arguments", '>'},
        {"e 1 e.exe --hash=128;x,y!z*?:~/.-_@#$'`", nullptr, '\0'},
        {"e.v2 5001 e-1.exe -t", nullptr, '\0'},
    };
    for (const case_t& c : cases) {
        orvane_engine_line_t line{};
        orvane_line_kind_t kind = orvane_parse_engine_line(c.line, &line);
        if (c.token == nullptr) {
            EXPECT_EQ(kind, orvane_line_kind_t::engine) << c.line;
            continue;
        }
        // ASSERT stops the case before refused_token is read when the kind is wrong.
        ASSERT_EQ(kind, orvane_line_kind_t::syntax) << c.line;
        EXPECT_STREQ(line.refused_token, c.token) << c.line;
        EXPECT_EQ(line.refused_char, c.character) << c.line;
    }
}

}  // namespace
