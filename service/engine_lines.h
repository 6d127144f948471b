// The engine's output read as lines, however the pipe delivers it: a line
// split over several reads is joined, several lines in one read are taken
// one by one. The response relay looks at whole lines only: the "id name"
// line that it rewrites, the "option name ... type ..." lines that declare
// what a client may set (and whose max it may rewrite), and "uciok".
//
// Every other byte goes out as it came, at once: only the start of a line
// that may turn out to be one of those lines is held back until its end
// arrives (at most a pipe read's size). Since the client sees whole lines
// only at such places, the relay knows when the bytes sent so far end
// between two lines, where the server's own notices may go.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// One engine connection's reading state.
struct orvane_line_reader_t {
    std::string held;       // the start of a line that may need looking at
    bool mid_line = false;  // the bytes sent so far end inside a line
};

// Gives a whole line with its newline (or, at the engine's end, without
// one) and returns the bytes to send for it.
using orvane_line_fn = std::function<std::string(const std::string& line)>;

// The bytes to send for count bytes read from the engine.
std::string orvane_read_engine_output(orvane_line_reader_t* reader, const char* bytes,
                                      std::size_t count, const orvane_line_fn& on_line);
// At the engine's end: the bytes still held.
std::string orvane_end_engine_output(orvane_line_reader_t* reader, const orvane_line_fn& on_line);

// An identification line "id name X" becomes "id name " + header + server
// address + "_" + engine name + "##X"; any other line is returned as it is.
std::string orvane_rewrite_identification(const std::string& line, const char* header,
                                          const char* server_ip, const char* engine_name);

// One option that the engine declared.
enum class orvane_option_type_t { check, spin, combo, button, string, other };
struct orvane_option_decl_t {
    std::string name;  // as the engine wrote it, blanks between words as one
    orvane_option_type_t type = orvane_option_type_t::other;
    std::string default_value;
    bool has_min = false;
    bool has_max = false;
    long long min = 0;
    long long max = 0;
    std::vector<std::string> vars;
};
// Reads "option name <name> type <type> [default x] [min n] [max n] [var v]...";
// false when the line is not such a declaration.
bool orvane_parse_option_line(const std::string& line, orvane_option_decl_t* out);
// A whole decimal number with an optional sign, as engines read a spin
// value; false for anything else (also out of range).
bool orvane_parse_whole_number(const std::string& text, long long* out);
// The line with its "max" value replaced (the rest of the bytes kept).
std::string orvane_replace_option_max(const std::string& line, long long max);
