// Text from the network made safe for the log. Whatever a client sends, the
// log holds exactly the lines the server wrote: no client text can end a log
// line early or start a line of its own (a forged server line), on a reader
// that splits on LF or on CR alike.
//
// The escapes: CR "\r", LF "\n", TAB "\t", a backslash "\\", every other
// control byte (below 0x20, and DEL 0x7F) "\xNN" with two upper-case hex
// digits. All other bytes, those above 127 included (UTF-8 names), are kept
// as they are, so text without control bytes or backslashes is logged byte
// for byte.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The bytes, escaped; no line ending is added or kept. For any network text
// that goes inside a log line: command words, option names, headers.
std::string orvane_log_safe_text(const char* bytes, std::size_t count);
inline std::string orvane_log_safe_text(const std::string& text) {
    return orvane_log_safe_text(text.data(), text.size());
}

// A client's message (one or more commands, as written to the engine) as the
// messages of its log lines: one a command, each escaped and ending in the
// newlines that followed it, so that "uci\n\n" stays "uci\n\n" and
// "uci\nisready\n\n" gives "uci\n" and "isready\n\n". A CR right before a
// command's LF belongs to its line ending (Windows clients send CRLF) and is
// kept; a last command without a newline gets one. Newlines before the first
// command make a line of their own.
std::vector<std::string> orvane_log_command_lines(const std::string& message);
