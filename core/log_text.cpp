/*
 * Escapes network bytes one at a time, and splits a client message at its LFs into one escaped log
 * message per command. Each message keeps, unescaped, the run of newlines that followed the
 * command. The splitter escapes only a command's text and never its ending. That makes the kept CR
 * and LFs the only raw line breaks in the result.
 */
#include "core/log_text.h"

std::string orvane_log_safe_text(const char* bytes, std::size_t count) {
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    // Only a lower bound: escapes grow the text, so a lone NUL byte becomes the four characters
    // "\x00".
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The cast keeps bytes above 127 from turning negative, so they fail the c < 0x20 test and
        // are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '\r':
                text += "\\r";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            case '\\':
                text += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    text += "\\x";
                    // The high and low nibble index the digit table: 0x1B gives '1' then 'B'.
                    text += hex[c >> 4];
                    text += hex[c & 0x0F];
                } else {
                    text += static_cast<char>(c);
                }
        }
    }
    return text;
}

std::vector<std::string> orvane_log_command_lines(const std::string& message) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < message.size()) {
        const std::size_t newline = message.find('\n', start);
        // With no LF left, the remaining piece is the last command, and it gets the "\n" it
        // lacked.
        if (newline == std::string::npos) {
            lines.push_back(orvane_log_safe_text(message.data() + start, message.size() - start) +
                            "\n");
            break;
        }
        std::size_t text_end = newline;
        // The guard leaves an empty command alone: for a message starting "\n", start equals
        // newline and nothing is stepped back.
        if (text_end > start && message[text_end - 1] == '\r') {
            --text_end;
        }
        // This takes the whole run of LFs: for "uci\n\nisready", end lands on 'i', so the first
        // message is "uci\n\n".
        std::size_t end = message.find_first_not_of('\n', newline);
        if (end == std::string::npos) {
            end = message.size();
        }
        lines.push_back(orvane_log_safe_text(message.data() + start, text_end - start) +
                        message.substr(text_end, end - text_end));
        start = end;
    }
    return lines;
}
