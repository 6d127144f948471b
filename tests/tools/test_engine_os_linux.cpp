// Linux side of the test engine: descriptors from /proc, a crash by SIGSEGV.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "tests/tools/test_engine_os.h"

namespace {

struct dir_closer_t {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

void test_engine_binary_streams() {}

int test_engine_open_record(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Lists the descriptors open in this process, leaving out the one that reads the listing.
void test_engine_write_fd_list(const std::string& path) {
    std::vector<int> fds;
    {
        std::unique_ptr<DIR, dir_closer_t> dir(opendir("/proc/self/fd"));
        if (!dir) {
            return;
        }
        int own = dirfd(dir.get());
        while (dirent* entry = readdir(dir.get())) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            int fd = std::atoi(entry->d_name);
            if (fd != own) {
                fds.push_back(fd);
            }
        }
    }
    std::sort(fds.begin(), fds.end());
    std::ofstream out(path, std::ios::trunc);
    for (int fd : fds) {
        out << fd << "\n";
    }
}

void test_engine_crash() {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    std::abort();
}

void test_engine_ignore_stop_request() {
    signal(SIGTERM, SIG_IGN);
}
