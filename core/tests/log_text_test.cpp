/*
 * Table-driven checks of the two log-text calls: each case pairs input bytes with the exact
 * expected output and names itself in the failure message. Cases cover plain text, every escape
 * class, bytes above 127, and how a message splits into command lines with its trailing newlines.
 */
#include "core/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::string_literals::operator""s;

TEST(log_text, control_bytes_are_escaped_and_the_rest_kept) {
    struct case_t {
        const char* what;
        std::string text;
        std::string logged;
    };
    // The s suffix builds std::string from the whole literal, so cases with an embedded NUL keep
    // the bytes after it; a plain char pointer would stop at the NUL.
    const case_t cases[] = {
        {"plain text", "position startpos moves e2e4 100%s", "position startpos moves e2e4 100%s"},
        {"empty", "", ""},
        {"CR", "isready\r2026-01-01.00:00:00 Agent Server[h] forged",
         "isready\\r2026-01-01.00:00:00 Agent Server[h] forged"},
        {"LF inside", "uci\nforged", "uci\\nforged"},
        {"a line's ending is escaped too", "scan\r\n", "scan\\r\\n"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL, and what follows it", "scan\0tail"s, "scan\\x00tail"},
        {"escape and DEL", "\x1b[2J\x7f", "\\x1B[2J\\x7F"},
        {"other control bytes", "\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0B\\x0C\\x1F"},
        {"bytes above 127 kept",
         "name Stra\xc3\x9f"
         "e \x80\xff",
         "name Stra\xc3\x9f"
         "e \x80\xff"},
        {"backslash", "C:\\engines\\x41", "C:\\\\engines\\\\x41"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(orvane_log_safe_text(c.text), c.logged) << c.what;
    }
}

TEST(log_text, one_log_line_a_command) {
    struct case_t {
        const char* what;
        std::string message;  // as written to the engine
        std::vector<std::string> lines;
    };
    // Each message is written as the engine receives it. Only the newlines closing a command stay
    // raw; a CR or LF elsewhere comes out escaped.
    const case_t cases[] = {
        {"one command with the added newline", "uci\n\n", {"uci\n\n"}},
        {"a message without newline got one", "isready\n", {"isready\n"}},
        {"two commands", "uci\nisready\n\n", {"uci\n", "isready\n\n"}},
        {"an empty line between", "uci\n\nisready\n\n", {"uci\n\n", "isready\n\n"}},
        {"newlines first", "\nuci\n\n", {"\n", "uci\n\n"}},
        {"CRLF ending kept", "isready\r\n\n", {"isready\r\n\n"}},
        {"CRLF on each", "uci\r\nisready\r\n\n", {"uci\r\n", "isready\r\n\n"}},
        {"a CR inside is escaped", "isready\rforged\n\n", {"isready\\rforged\n\n"}},
        {"a lone CR at the end is escaped", "isready\r", {"isready\\r\n"}},
        {"a long command's piece gets its newline", "position startpos", {"position startpos\n"}},
        {"a long command's end and the next one's start",
         "e2e4\nposition",
         {"e2e4\n", "position\n"}},
        {"control bytes inside a command", "go\x00\x1b\n\n"s, {"go\\x00\\x1B\n\n"}},
    };
    // Comparing whole vectors checks both the number of lines and each line's exact bytes.
    for (const case_t& c : cases) {
        EXPECT_EQ(orvane_log_command_lines(c.message), c.lines) << c.what;
    }
}

}  // namespace
