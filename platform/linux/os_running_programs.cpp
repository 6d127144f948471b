// Linux: the programs that the command interpreter has started and that
// still run, so that "copy" can refuse to overwrite one of them.
#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <set>
#include <utility>

#include "os_command_internal.h"

namespace {

std::mutex running_lock;
std::multiset<std::pair<dev_t, ino_t>> running_programs;

}  // namespace

std::unique_lock<std::mutex> hold_running_programs() {
    return std::unique_lock<std::mutex>(running_lock);
}

bool program_running_locked(const struct stat& st) {
    return running_programs.count({st.st_dev, st.st_ino}) != 0;
}

running_mark_t::~running_mark_t() {
    if (marked) {
        std::lock_guard<std::mutex> hold(running_lock);
        running_programs.erase(running_programs.find(key));
    }
}

void running_mark_t::mark(const struct stat& st) {
    key = {st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> hold(running_lock);
    running_programs.insert(key);
    marked = true;
}
