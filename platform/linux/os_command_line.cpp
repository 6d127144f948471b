// Linux: the words of one interpreter command, and paths relative to the
// directory that a line's "cd" chose.
#include <cerrno>
#include <string>
#include <vector>

#include "os_command_internal.h"
#include "os_pipes_internal.h"

// Sets the last error to err and always returns status_failed, which is 1.
int command_failed(int err) {
    os_set_last_error(err);
    return status_failed;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// Only blanks and tabs are trimmed. An empty or all-blank text gives "".
std::string command_trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) {
        ++begin;
    }
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// A quote toggles quoting wherever it stands, so a"b c"d is the one word "ab cd". An unclosed
// quote makes the rest of the text quoted, and an unquoted run of blanks yields no empty words.
std::vector<std::string> command_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;  // "" is an empty word
        } else if (is_blank(c) && !quoted) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

// The first loop replays the quote state up to from, so a search that starts inside quotes knows
// it. For example, in "a && b" && c from 0, the quoted separator is skipped and 8 is returned.
std::size_t command_find_unquoted(const std::string& text, const std::string& what,
                                  std::size_t from) {
    bool quoted = false;
    for (std::size_t i = 0; i < from && i < text.size(); ++i) {
        quoted = text[i] == '"' ? !quoted : quoted;
    }
    for (std::size_t i = from; i < text.size(); ++i) {
        // The match is tested before this position's quote is counted, so what may itself begin
        // with a quote.
        if (!quoted && text.compare(i, what.size(), what) == 0) {
            return i;
        }
        quoted = text[i] == '"' ? !quoted : quoted;
    }
    return std::string::npos;
}

bool command_switch_is(const std::string& word, char letter) {
    // letter − 'a' + 'A' is the upper-case form, which assumes letter is a lower-case ASCII
    // letter. "/d" and "/D" both match for 'd'.
    return word.size() == 2 && word[0] == '/' &&
           (word[1] == letter || word[1] == static_cast<char>(letter - 'a' + 'A'));
}

std::string command_path(const std::string& dir, const std::string& path) {
    // path must be non-empty, since front() reads its first character. An absolute path, or an
    // empty dir, is returned as given.
    if (dir.empty() || path.front() == '/') {
        return path;
    }
    // A '/' is added only when dir lacks one, so "/srv" and "/srv/" with "logs" both give
    // "/srv/logs".
    return dir.back() == '/' ? dir + path : dir + "/" + path;
}
