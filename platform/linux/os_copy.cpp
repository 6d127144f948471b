// Linux: the interpreter's "copy". It copies in the kernel where it can, and
// writes nothing onto an unchanged earlier copy: an engine's executable is
// tens of megabytes, copied for every client. A copy that needs a new file
// takes a spare made ahead: a hidden copy of the same source beside the
// target, renamed into place when it is still equal to the source, while the
// next spare is made on a background thread, off the copy's path. Removing a
// copied program is here too: it keeps what a running program runs from.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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

// copy_file_range within one file system shares the blocks (a reflink) where
// the file system can (Btrfs, XFS): such a copy costs no data at all.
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

// ---- Spares ------------------------------------------------------------------

// Sources at least this large get a spare: below it the copy costs less than
// one more file in the folder.
constexpr off_t spare_min_bytes = 64 * 1024;
// "." first: the name clashes with no copy or engine and stays out of a
// plain listing.
constexpr char spare_prefix[] = ".ovi_spare_";
// Spares kept at most (one per target folder and source name).
constexpr std::size_t spares_remembered = 1024;
// Lowest scheduling priority for the thread that makes spares: the engine
// that starts now serves a client, the spare only a later one.
constexpr int spare_worker_nice = 19;

struct spare_t {
    bool ready = false;         // made and closed; false while it is being made
    std::string source;         // the path it is a copy of
    file_stamp_t source_stamp;  // the source as it was before the spare was made
    file_stamp_t spare_stamp;   // the spare as it was left
};

// The spares and the background thread that makes them, under one lock.
struct spare_table_t {
    std::mutex lock;
    std::map<std::string, spare_t> spares;  // by spare path
    std::deque<std::string> jobs;           // spare paths to make
    bool worker_running = false;
};

// Never destroyed: the worker may still be at work while the process exits.
spare_table_t& spare_table() {
    static spare_table_t& table = *new spare_table_t;
    return table;
}

// The spare of a source for copies into the target's folder.
std::string spare_path(const std::string& source, const std::string& target) {
    std::size_t target_slash = target.rfind('/');
    std::size_t source_slash = source.rfind('/');
    std::string folder = target_slash == std::string::npos ? "" : target.substr(0, target_slash + 1);
    return folder + spare_prefix +
           (source_slash == std::string::npos ? source : source.substr(source_slash + 1));
}

// Takes the spare when it is made and both it and the source are unchanged
// since; then the caller renames it. A spare gone stale is forgotten, so
// that a new one is made.
bool take_spare(const std::string& spare, const std::string& source, const struct stat& in_st) {
    spare_table_t& table = spare_table();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.spares.find(spare);
    if (it == table.spares.end() || !it->second.ready) {
        return false;
    }
    struct stat spare_st;
    const bool holds = it->second.source == source && it->second.source_stamp == stamp_of(in_st) &&
                       lstat(spare.c_str(), &spare_st) == 0 &&
                       it->second.spare_stamp == stamp_of(spare_st);
    table.spares.erase(it);
    return holds;
}

// Makes one spare, written whole and closed before it counts as made: the
// kernel refuses to start a program from a file open for writing.
void make_spare(const std::string& spare, const std::string& source) {
    ::unlink(spare.c_str());  // one of an earlier run, or a stale one
    spare_t made;
    made.source = source;
    owned_fd_t in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat in_st;
    if (in.valid() && fstat(in.fd, &in_st) == 0 && S_ISREG(in_st.st_mode)) {
        owned_fd_t out(open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        struct stat out_st;
        if (out.valid() && fchmod(out.fd, in_st.st_mode & 0777) == 0 &&
            copy_content(in.fd, out.fd) && fstat(out.fd, &out_st) == 0) {
            made.source_stamp = stamp_of(in_st);
            made.spare_stamp = stamp_of(out_st);
            made.ready = ::close(out.fd) == 0;
            out.fd = -1;
        }
    }
    if (!made.ready) {
        ::unlink(spare.c_str());
    }
    spare_table_t& table = spare_table();
    std::lock_guard<std::mutex> hold(table.lock);
    if (made.ready) {
        table.spares[spare] = made;
    } else {
        table.spares.erase(spare);  // the next copy asks again
    }
}

// Makes the spares asked for, and ends when none is left: an idle server
// keeps no thread for them.
void spare_worker() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), spare_worker_nice);
    spare_table_t& table = spare_table();
    for (;;) {
        std::string spare;
        std::string source;
        {
            std::lock_guard<std::mutex> hold(table.lock);
            if (table.jobs.empty()) {
                table.worker_running = false;
                return;
            }
            spare = table.jobs.front();
            table.jobs.pop_front();
            source = table.spares[spare].source;
        }
        make_spare(spare, source);
    }
}

// After a copy: has the next spare made unless one is made or being made.
void ask_for_spare(const std::string& spare, const std::string& source, const struct stat& in_st) {
    if (in_st.st_size < spare_min_bytes) {
        return;
    }
    spare_table_t& table = spare_table();
    std::lock_guard<std::mutex> hold(table.lock);
    if (table.spares.count(spare) != 0 || table.spares.size() >= spares_remembered) {
        return;
    }
    if (!table.worker_running) {
        try {
            std::thread(spare_worker).detach();
        } catch (const std::system_error&) {
            return;  // no spare: copies go on in full
        }
        table.worker_running = true;
    }
    table.spares[spare].source = source;
    table.jobs.push_back(spare);
}

}  // namespace

// "copy SOURCE TARGET" or "copy /Y SOURCE TARGET": an existing target is
// overwritten either way (cmd asks first without "/Y" when it has a console).
int run_copy(const std::string& dir, const std::vector<std::string>& words) {
    // "/Y" is cmd's "overwrite without asking", which this copy always does.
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
    const std::string spare = spare_path(source, target);
    owned_fd_t out;
    struct stat out_st;
    {
        // Checked under the lock, so that no program of this
        // interpreter starts from the target in between. Opening the target
        // itself for writing (not a new file renamed over it) makes the
        // kernel refuse a running binary with ETXTBSY.
        auto hold = hold_running_programs();
        out.reset(open(target.c_str(), O_WRONLY | O_CLOEXEC));
        if (out.valid()) {
            if (fstat(out.fd, &out_st) != 0) {
                return command_failed(errno);
            }
            if (out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino) {
                return command_failed(EINVAL);  // a file onto itself: truncating would lose it
            }
            if (program_running_locked(out_st)) {
                return command_failed(ETXTBSY);
            }
            if (copy_still_holds(target, in_st, out_st)) {
                return 0;  // the descriptor closes; opening it wrote nothing
            }
        } else if (errno != ENOENT) {
            return command_failed(errno);
        }
        // The target must be written: the spare takes its place when it is
        // still the source's copy, and the next one is made in the background.
        if (take_spare(spare, source, in_st) && ::rename(spare.c_str(), target.c_str()) == 0) {
            out.reset();
            struct stat renamed_st;
            if (stat(target.c_str(), &renamed_st) == 0) {
                remember_copy(target, in_st, renamed_st);
            } else {
                forget_copy(target);
            }
            ask_for_spare(spare, source, in_st);
            return 0;
        }
        if (!out.valid()) {
            out.reset(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
            if (!out.valid()) {
                return command_failed(errno);
            }
            if (fstat(out.fd, &out_st) != 0) {
                return command_failed(errno);
            }
        }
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
    ask_for_spare(spare, source, in_st);
    return 0;
}

namespace {

bool kept(int err) {
    os_set_last_error(err);
    return false;
}

}  // namespace

bool os_remove_file_unless_running(const std::string& path) {
    auto hold = hold_running_programs();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return kept(errno);
    }
    if (program_running_locked(st)) {
        return kept(ETXTBSY);
    }
    // A binary started elsewhere (by an earlier run of the server): the
    // kernel refuses to open it for writing. Opening writes nothing.
    owned_fd_t probe(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!probe.valid() && errno == ETXTBSY) {
        return kept(ETXTBSY);
    }
    probe.reset();
    if (::unlink(path.c_str()) != 0) {
        return kept(errno);
    }
    forget_copy(path);
    return true;
}
