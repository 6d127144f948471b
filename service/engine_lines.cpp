/*
 * Passes engine output on as soon as it arrives, except the start of a line that may match a
 * looked-at beginning. Such a start is held in orvane_line_reader_t until its newline comes, then
 * handed whole to on_line. mid_line marks that the bytes already sent end inside a line, so the
 * rest of that line is never held. The remaining functions parse and rewrite those whole lines.
 */
#include "service/engine_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The beginnings of the lines the relay looks at.
const char* const looked_at[] = {"id name ", "option name ", "uciok"};
// A held line start longer than this goes out as it is: no declaration
// is that long, and the engine may not end its line soon.
constexpr std::size_t hold_limit = 8192;

const char id_name[] = "id name ";
constexpr std::size_t id_name_length = sizeof(id_name) - 1;

// Whether a line that begins with text may turn out to be looked at.
bool may_be_looked_at(const char* text, std::size_t size) {
    // Only the bytes both have are compared: "opt" matches "option name ", while "info depth"
    // matches none.
    for (const char* start : looked_at) {
        const std::size_t common = std::min(size, std::strlen(start));
        if (std::memcmp(text, start, common) == 0) {
            return true;
        }
    }
    return false;
}

bool is_blank(char c) {
    // \r counts as a blank, so word splitting and the max rewrite stop before a CRLF line end.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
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
            words.push_back(line.substr(begin, at - begin));
        }
    }
    return words;
}

}  // namespace

bool orvane_parse_whole_number(const std::string& text, long long* out) {
    // Without this, strtoll on "" reads nothing, leaves end at the terminator, and the text would
    // pass as 0.
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // errno catches out-of-range values and *end catches trailing text, so "12abc" fails.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = value;
    return true;
}

std::string orvane_read_engine_output(orvane_line_reader_t* reader, const char* bytes,
                                      std::size_t count, const orvane_line_fn& on_line) {
    std::string out;
    std::size_t at = 0;
    while (at < count) {
        const void* found = std::memchr(bytes + at, '\n', count - at);
        // end is one past the newline, or the read's end when no newline is left in it.
        const std::size_t end =
            found == nullptr ? count : static_cast<std::size_t>(static_cast<const char*>(found) - bytes) + 1;
        if (reader->mid_line) {
            // The rest of a line that went out as it came.
            out.append(bytes + at, end - at);
            // Stays set while that line's newline has not yet come.
            reader->mid_line = found == nullptr;
        } else if (reader->held.empty() && found != nullptr &&
                   !may_be_looked_at(bytes + at, end - at)) {
            // A whole line that is none of those looked at: as it came.
            out.append(bytes + at, end - at);
        } else {
            // Reached by a held start, or by a read with no newline that may still match. E.g. "id
            // na" is kept, then the read "me X\n" completes "id name X\n" for on_line.
            reader->held.append(bytes + at, end - at);
            if (found != nullptr) {
                out += on_line(reader->held);
                reader->held.clear();
            } else if (!may_be_looked_at(reader->held.data(), reader->held.size()) || reader->held.size() > hold_limit) {
                out += reader->held;
                reader->held.clear();
                reader->mid_line = true;
            }
        }
        at = end;
    }
    return out;
}

std::string orvane_end_engine_output(orvane_line_reader_t* reader, const orvane_line_fn& on_line) {
    if (reader->held.empty()) {
        return std::string();
    }
    std::string out = on_line(reader->held);
    reader->held.clear();
    // on_line got the line without a newline, so the bytes sent end inside a line.
    reader->mid_line = true;
    return out;
}

std::string orvane_rewrite_identification(const std::string& line, const char* header,
                                          const char* server_ip, const char* engine_name) {
    if (line.compare(0, id_name_length, id_name) != 0) {
        return line;
    }
    std::string out = id_name;
    out += header;
    out += server_ip;
    out += "_";
    out += engine_name;
    out += "##";
    // The rest is kept, newline included: "id name X\n" with header H, address S and engine E
    // becomes "id name HS_E##X\n".
    out.append(line, id_name_length, std::string::npos);
    return out;
}

bool orvane_parse_option_line(const std::string& line, orvane_option_decl_t* out) {
    const std::vector<std::string> words = words_of(line);
    // Fewer than four words cannot hold a declaration; a line that stops at "type" is refused
    // below.
    if (words.size() < 4 || words[0] != "option" || words[1] != "name") {
        return false;
    }
    std::size_t at = 2;
    std::string name;
    while (at < words.size() && words[at] != "type") {
        // A name of several words, such as "Skill Level", is joined with single blanks whatever
        // spacing the engine used.
        name += (name.empty() ? "" : " ") + words[at++];
    }
    if (name.empty() || at + 1 >= words.size()) {
        return false;
    }
    *out = orvane_option_decl_t();
    out->name = name;
    struct type_name_t {
        const char* word;
        orvane_option_type_t type;
    };
    const type_name_t types[] = {{"check", orvane_option_type_t::check},
                                 {"spin", orvane_option_type_t::spin},
                                 {"combo", orvane_option_type_t::combo},
                                 {"button", orvane_option_type_t::button},
                                 {"string", orvane_option_type_t::string}};
    // An unknown type word leaves type as other, and the line still parses.
    for (const type_name_t& type : types) {
        if (words[at + 1] == type.word) {
            out->type = type.type;
        }
    }
    // The values: the words up to the next keyword, joined by one blank.
    std::string* value = nullptr;
    std::string min_text;
    std::string max_text;
    // Each keyword sends the words after it to its own value, and each "var" starts a new entry.
    // Words before the first keyword are dropped.
    for (at += 2; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (word == "default") {
            value = &out->default_value;
        } else if (word == "min") {
            value = &min_text;
            out->has_min = true;
        } else if (word == "max") {
            value = &max_text;
            out->has_max = true;
        } else if (word == "var") {
            out->vars.emplace_back();
            value = &out->vars.back();
        } else if (value != nullptr) {
            *value += (value->empty() ? "" : " ") + word;
        }
    }
    // A min or max counts only when its text is a number: "max abc" leaves has_max false.
    out->has_min = out->has_min && orvane_parse_whole_number(min_text, &out->min);
    out->has_max = out->has_max && orvane_parse_whole_number(max_text, &out->max);
    return true;
}

std::string orvane_replace_option_max(const std::string& line, long long max) {
    // The word "max" after the type, and the number that follows it.
    const std::size_t type = line.find(" type ");
    // Searching from " type " skips a name that holds the word, such as "Use max Depth".
    for (std::size_t at = line.find(" max ", type == std::string::npos ? 0 : type);
         at != std::string::npos; at = line.find(" max ", at + 1)) {
        std::size_t begin = at + 5;
        while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) {
            ++begin;
        }
        std::size_t end = begin;
        while (end < line.size() && !is_blank(line[end])) {
            ++end;
        }
        // A " max " with no value after it is passed over and the search goes on. E.g. "... max
        // 512\n" with max 8 becomes "... max 8\n", keeping the newline.
        if (end > begin) {
            return line.substr(0, begin) + std::to_string(max) + line.substr(end);
        }
    }
    return line;
}
