/*
 * Tests the engine-output side of the relay. orvane_read_engine_output and
 * orvane_end_engine_output take engine bytes through an orvane_line_reader_t and return what is to
 * be sent to the client. Bytes of a line that has already been passed over go out at once, while a
 * line start that could still begin an identification or a declaration is held until its line is
 * complete. Such whole lines go to a callback, whose return is sent in their place. In the
 * callback used here, a line beginning with "id name " gets prefix in place of those words however
 * the reads split it. orvane_parse_option_line and orvane_replace_option_max cover option
 * declarations.
 */
#include "service/engine_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string prefix = "id name QAV_X64WIN_192.168.1.20_alpha##";

// Fixed arguments, so every expected identification reads prefix followed by the rest of the line.
std::string rewrite(const std::string& line) {
    return orvane_rewrite_identification(line, "QAV_X64WIN_", "192.168.1.20", "alpha");
}

// What the client receives for the engine's writes, each read as it came,
// and the lines the relay looked at.
struct relayed_t {
    std::vector<std::string> sends;
    std::vector<std::string> lines;
};
// Runs every read through one reader and records each return separately. orvane_end_engine_output
// comes last so that a held tail is flushed; the joined sends are all the client receives.
relayed_t relay(const std::vector<std::string>& reads) {
    relayed_t relayed;
    orvane_line_reader_t reader;
    // Records each line the reader hands over and returns it rewritten; the relay sends that in
    // place of the line.
    const orvane_line_fn on_line = [&relayed](const std::string& line) {
        relayed.lines.push_back(line);
        return rewrite(line);
    };
    for (const std::string& read : reads) {
        relayed.sends.push_back(orvane_read_engine_output(&reader, read.data(), read.size(), on_line));
    }
    relayed.sends.push_back(orvane_end_engine_output(&reader, on_line));
    return relayed;
}

std::string joined(const std::vector<std::string>& sends) {
    std::string all;
    for (const std::string& send : sends) {
        all += send;
    }
    return all;
}

TEST(engine_lines, identification_however_it_arrives) {
    struct case_t {
        std::vector<std::string> reads;
        std::string received;
    };
    // prefix is 39 bytes and replaces the 8 bytes of "id name ", hence 88 bytes in and 119 out in
    // the first case; the \r\n case shows the line end kept as it came.
    const case_t cases[] = {
        // The whole uci answer in one write: 88 bytes in, 119 out.
        {{"id name Alpha 3.1\nid author A. Writer\noption name Ponder type check default "
          "false\nuciok\n"},
         prefix + "Alpha 3.1\nid author A. Writer\noption name Ponder type check default "
                  "false\nuciok\n"},
        {{"id name \n"}, prefix + "\n"},
        {{"id name Alpha\r\n"}, prefix + "Alpha\r\n"},
        // Not an identification: "id name" inside a word or later in a line.
        {{"info string invalid name given\n"}, "info string invalid name given\n"},
        {{"info string id name X\n"}, "info string id name X\n"},
        {{"id nameX\n"}, "id nameX\n"},
        {{"info string hello\nid name Alpha\n"}, "info string hello\n" + prefix + "Alpha\n"},
        {{"id name A\nid name B\n"}, prefix + "A\n" + prefix + "B\n"},
        // Split across reads, anywhere.
        {{"id na", "me Alpha\n"}, prefix + "Alpha\n"},
        {{"i", "d", " name Al", "pha\nuciok\n"}, prefix + "Alpha\nuciok\n"},
        {{"info x\ni", "d name A\n"}, "info x\n" + prefix + "A\n"},
        // A line in progress that is not an identification stays so.
        {{"info string ", "id name X\n"}, "info string id name X\n"},
        // The engine's end: a held line start goes out.
        {{"id name Alpha"}, prefix + "Alpha"},
        // Bytes after a zero byte are kept.
        {{std::string("abc\0id name X\n", 14)}, std::string("abc\0id name X\n", 14)},
        {{std::string(8192, 'x')}, std::string(8192, 'x')},
    };
    for (const case_t& c : cases) {
        // Only the joined output is compared, so where the sends split does not matter; c.reads[0]
        // labels a failure.
        EXPECT_EQ(joined(relay(c.reads).sends), c.received) << c.reads[0];
    }
}

TEST(engine_lines, bytes_not_looked_at_go_out_at_once) {
    orvane_line_reader_t reader;
    const orvane_line_fn same = [](const std::string& line) { return line; };
    // "info depth 1" is sent at once without its line end, and the reader marks itself mid_line,
    // so the rest of that line passes through too.
    EXPECT_EQ(orvane_read_engine_output(&reader, "info depth 1", 12, same), "info depth 1");
    EXPECT_TRUE(reader.mid_line);
    // " nodes 5\n" ends the line that was passed through, so mid_line clears before "opt" is held.
    EXPECT_EQ(orvane_read_engine_output(&reader, " nodes 5\nopt", 12, same), " nodes 5\n");
    EXPECT_FALSE(reader.mid_line);  // "opt" is held: it may begin a declaration
    const std::string rest = "ion name A type button\nbestmove e2e4\n";
    EXPECT_EQ(orvane_read_engine_output(&reader, rest.data(), rest.size(), same),
              "option name A type button\nbestmove e2e4\n");
    EXPECT_FALSE(reader.mid_line);
    // Several lines in one read, each looked at once.
    const relayed_t relayed = relay({"option name A type button\noption name B type check default true\nuc", "iok\n"});
    EXPECT_EQ(relayed.lines, (std::vector<std::string>{"option name A type button\n",
                                                        "option name B type check default true\n",
                                                        "uciok\n"}));
}

TEST(engine_lines, option_declarations) {
    orvane_option_decl_t option;
    // Runs of blanks inside the name collapse to one, and a trailing \r\n is accepted: the name
    // becomes Debug Log File.
    ASSERT_TRUE(orvane_parse_option_line(
        "option name Debug  Log File type string default <empty>\r\n", &option));
    EXPECT_EQ(option.name, "Debug Log File");
    EXPECT_EQ(option.type, orvane_option_type_t::string);
    ASSERT_TRUE(orvane_parse_option_line(
        "option name Threads type spin default 1 min 1 max 1024\n", &option));
    EXPECT_EQ(option.type, orvane_option_type_t::spin);
    EXPECT_EQ(option.default_value, "1");
    EXPECT_TRUE(option.has_min && option.has_max);
    EXPECT_EQ(option.min, 1);
    EXPECT_EQ(option.max, 1024);
    ASSERT_TRUE(orvane_parse_option_line(
        "option name Style type combo default Normal var Solid var Normal var Risky Play\n",
        &option));
    // var separates the values, so a value with a blank such as Risky Play stays whole.
    EXPECT_EQ(option.vars, (std::vector<std::string>{"Solid", "Normal", "Risky Play"}));
    ASSERT_TRUE(orvane_parse_option_line("option name Clear Hash type button\n", &option));
    EXPECT_EQ(option.type, orvane_option_type_t::button);
    // Rejected: an empty name, a missing type, and a line that does not start with option.
    EXPECT_FALSE(orvane_parse_option_line("option name type spin\n", &option));
    EXPECT_FALSE(orvane_parse_option_line("option name X\n", &option));
    EXPECT_FALSE(orvane_parse_option_line("info string option name X type spin\n", &option));
    // Only the number after max is replaced; the rest of the line, its \r\n included, stays byte
    // for byte.
    EXPECT_EQ(orvane_replace_option_max("option name Threads type spin default 1 min 1 max 1024\r\n", 2),
              "option name Threads type spin default 1 min 1 max 2\r\n");
    EXPECT_EQ(orvane_replace_option_max("option name Hash type spin default 16 min 1 max 33554432\n", 4096),
              "option name Hash type spin default 16 min 1 max 4096\n");
}

}  // namespace
