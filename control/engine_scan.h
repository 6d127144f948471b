// The configuration scan: reads "orvane_agent.conf" from the working
// directory and starts one launch thread per engine line, under the busy
// flag. For a management "scan" it answers with one line per launched engine
// line and the 11-byte closing mark "scanisdone\0".
#pragma once

#include <string>

#include "platform/platform.h"

extern const char orvane_conf_file_name[];

// One engine line of the configuration.
struct orvane_engine_line_t {
    std::string name;
    std::string port;
    std::string exe;  // with ".exe" appended when it had none
    std::string args;
    std::string exe_as_read;
    bool exe_appended;  // "exe" lacked ".exe"
    // For a line refused for a character: which token holds it ("name",
    // "executable", "arguments") and the character.
    const char* refused_token = "";
    char refused_char = '\0';
};

// The characters that refuse a line when its name, executable or arguments
// hold one. All three reach the command lines that cmd reads: "&", "|",
// "<" and ">" end a command or redirect it; "^" escapes the next character;
// "%" expands a variable even between double quotes; a double quote would
// end the quoting around a name; "(" and ")" group commands. The names
// stand in quotes, but the arguments cannot: they are several words for the
// engine. Not refused: "!" (the lines run without delayed expansion), and
// ";", "," and "=" (they only separate a command's name, which is quoted,
// from its arguments; "--hash=128" is a common argument).
extern const char orvane_command_syntax_chars[];

enum class orvane_line_kind_t {
    skipped,   // empty, a comment, or begins with whitespace
    engine,    // an engine line, in *out
    too_long,  // a token does not fit a 255-character field
    syntax     // a token holds one of orvane_command_syntax_chars
};

orvane_line_kind_t orvane_parse_engine_line(const std::string& line, orvane_engine_line_t* out);

// Runs a scan to its end. reply 1 answers on sock. Returns false when a
// reply could not be delivered (the client stopped reading); the scan has
// still run to its end.
bool orvane_scan_and_load_engines(os_socket_t sock, int reply);
