// Linux: the words of one interpreter command, and paths relative to the
// directory that a line's "cd" chose.
#include <cerrno>
#include <string>
#include <vector>

#include "os_command_internal.h"
#include "os_pipes_internal.h"

int command_failed(int err) {
    os_set_last_error(err);
    return status_failed;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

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

std::vector<std::string> command_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) {
            ++i;
        }
        std::size_t begin = i;
        while (i < text.size() && !is_blank(text[i])) {
            ++i;
        }
        if (i > begin) {
            words.push_back(text.substr(begin, i - begin));
        }
    }
    return words;
}

std::string command_path(const std::string& dir, const std::string& path) {
    if (dir.empty() || path.front() == '/') {
        return path;
    }
    return dir.back() == '/' ? dir + path : dir + "/" + path;
}
