// Linux: the interpreter's "copy". It copies in the kernel where it can, and
// writes nothing onto an unchanged earlier copy: an engine's executable is
// tens of megabytes, copied for every client.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os_command_internal.h"
#include "os_pipes_internal.h"

namespace {

constexpr std::size_t copy_chunk_bytes = 1 << 30;
constexpr std::size_t copy_buffer_bytes = 64 * 1024;

// What a copy left behind: the identity, size, mode and times of its source
// and of its target. A target that still matches what its last copy left,
// from a source that matches too, holds the source's bytes already, and the
// copy writes nothing: an engine's executable is tens of megabytes, copied
// for every client. Any change to either file, even of its mode, moves its
// change time (ctime), which no user can set back.
struct file_stamp_t {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    timespec mtime{};
    timespec ctime{};
};

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator==(const file_stamp_t& a, const file_stamp_t& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mode == b.mode &&
           same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

file_stamp_t stamp_of(const struct stat& st) {
    file_stamp_t stamp;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mode = st.st_mode;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
    return stamp;
}

struct copy_made_t {
    file_stamp_t source;
    file_stamp_t target;
};

// By target path; forgotten all at once when full (the next copies write).
std::mutex copies_lock;
std::map<std::string, copy_made_t> copies_made;
constexpr std::size_t copies_remembered = 4096;

bool copy_still_holds(const std::string& target, const struct stat& in_st,
                      const struct stat& out_st) {
    std::lock_guard<std::mutex> hold(copies_lock);
    auto it = copies_made.find(target);
    return it != copies_made.end() && it->second.source == stamp_of(in_st) &&
           it->second.target == stamp_of(out_st);
}

void remember_copy(const std::string& target, const struct stat& in_st, const struct stat& out_st) {
    std::lock_guard<std::mutex> hold(copies_lock);
    if (copies_made.size() >= copies_remembered) {
        copies_made.clear();
    }
    copies_made[target] = copy_made_t{stamp_of(in_st), stamp_of(out_st)};
}

void forget_copy(const std::string& target) {
    std::lock_guard<std::mutex> hold(copies_lock);
    copies_made.erase(target);
}

bool copy_content(int in, int out) {
    bool in_kernel = true;
    bool copied_any = false;
    std::vector<char> buffer;
    for (;;) {
        if (in_kernel) {
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, copy_chunk_bytes, 0);
            if (n > 0) {
                copied_any = true;
                continue;
            }
            if (n == 0 && copied_any) {
                return true;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Kernels or file systems without it, and files such as those of
            // /proc that report nothing to copy in the kernel.
            if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                errno == EOPNOTSUPP) {
                in_kernel = false;
                buffer.resize(copy_buffer_bytes);
                continue;
            }
            os_set_last_error(errno);
            return false;
        }
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            os_set_last_error(errno);
            return false;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                os_set_last_error(errno);
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
    }
}

}  // namespace

// "copy SOURCE TARGET" or "copy /Y SOURCE TARGET": an existing target is
// overwritten either way (cmd asks first without "/Y" when it has a console).
int run_copy(const std::string& dir, const std::vector<std::string>& words) {
    std::size_t first = words.size() == 4 && command_switch_is(words[1], 'y') ? 2 : 1;
    if (words.size() != first + 2) {
        return command_failed(EINVAL);
    }
    std::string source = command_path(dir, words[first]);
    std::string target = command_path(dir, words[first + 1]);
    owned_fd_t in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        return command_failed(errno);
    }
    struct stat in_st;
    if (fstat(in.fd, &in_st) != 0) {
        return command_failed(errno);
    }
    if (!S_ISREG(in_st.st_mode)) {
        return command_failed(EINVAL);
    }
    mode_t mode = in_st.st_mode & 0777;
    owned_fd_t out;
    struct stat out_st;
    {
        // Checked under the lock, so that no program of this
        // interpreter starts from the target in between. Opening the target
        // itself for writing (not a new file renamed over it) makes the
        // kernel refuse a running binary with ETXTBSY.
        auto hold = hold_running_programs();
        out.reset(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
        if (!out.valid()) {
            return command_failed(errno);
        }
        if (fstat(out.fd, &out_st) != 0) {
            return command_failed(errno);
        }
        if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
            return command_failed(EINVAL);  // a file onto itself: truncating would lose it
        }
        if (program_running_locked(out_st)) {
            return command_failed(ETXTBSY);
        }
    }
    if (copy_still_holds(target, in_st, out_st)) {
        return 0;  // the descriptor closes; opening it wrote nothing
    }
    // Whatever happens below, the target is no longer what a copy left.
    forget_copy(target);
    if (fchmod(out.fd, mode) != 0) {
        return command_failed(errno);
    }
    // The old content is overwritten in place and cut to the new length
    // afterwards: emptying a large file first makes the file system free
    // and then reallocate all of its blocks, which costs more than the copy.
    if (!copy_content(in.fd, out.fd)) {
        return status_failed;
    }
    off_t copied = lseek(out.fd, 0, SEEK_CUR);
    if (copied < 0 || ftruncate(out.fd, copied) != 0) {
        return command_failed(errno);
    }
    struct stat copied_st;
    const bool stamped = fstat(out.fd, &copied_st) == 0;
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return command_failed(errno);
    }
    out.fd = -1;
    if (stamped) {
        remember_copy(target, in_st, copied_st);
    }
    return 0;
}
