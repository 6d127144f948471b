#include "core/err_log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/server_globals.h"

const char err_file_name[] = "OrvaneAgentErr.log";
std::mutex err_file_lock;

std::string currentDateTime() {
    char buf[80];
    std::size_t length = os_local_time_text(buf, sizeof(buf), "%Y-%m-%d.%X");
    return std::string(buf, length);
}

namespace {

// The line as one text: prefix then message. The host name is a plain
// argument, never part of a format.
std::string line_prefix() {
    std::string line = currentDateTime();
    line += " Agent Server[";
    line += my_host_name;
    line += "] ";
    return line;
}

// Appends the line in one write: no other writer's bytes can come between
// its parts, and it costs one system call instead of one per part.
void append_line(const std::string& line) {
    os_append_text(err_file_name, line.data(), line.size());
}

// ---- Log courier globals -------------------------------------------------------
// The writer thread for lines whose senders must not block on the log, and
// the lines waiting for it.
struct log_courier_t {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::string>> waiting;  // lines not yet taken, as handed over
    std::size_t waiting_lines = 0;                 // lines in waiting
    std::uint64_t posted = 0;                      // hand-overs so far
    std::uint64_t done = 0;                        // hand-overs the writer has finished
    std::uint64_t busy_since_us = 0;               // when the line being written was taken; 0: idle
    unsigned dropped = 0;                          // lines refused while the queue was full
    bool started = false;
};

// A log that stays blocked must not take all memory: beyond this many waiting
// lines, new ones are dropped and counted.
constexpr std::size_t courier_queue_limit = 4096;
// Stuck: one line has been in the writing for this long.
constexpr std::uint64_t courier_stuck_us = 100 * 1000;
constexpr auto courier_wait_step = std::chrono::milliseconds(20);

// Never destroyed: the writer thread waits on it until the process ends.
log_courier_t& courier() {
    static log_courier_t* const state = new log_courier_t;
    return *state;
}

void* log_courier_thread(void*) {
    log_courier_t& c = courier();
    std::unique_lock<std::mutex> hold(c.lock);
    for (;;) {
        c.changed.wait(hold, [&] { return !c.waiting.empty(); });
        std::vector<std::string> texts = std::move(c.waiting.front());
        c.waiting.pop_front();
        c.waiting_lines -= texts.size();
        c.busy_since_us = os_monotonic_us();
        hold.unlock();
        orvane_write_err_logs(texts);
        hold.lock();
        c.busy_since_us = 0;
        ++c.done;
        if (c.dropped > 0 && c.waiting.empty()) {
            const unsigned dropped = c.dropped;
            c.dropped = 0;
            hold.unlock();
            orvane_write_err_logs_valist("%u log lines dropped while the log was blocked\n",
                                         dropped);
            hold.lock();
        }
        c.changed.notify_all();
    }
    return nullptr;
}

// Under the courier's lock.
bool courier_start(log_courier_t& c) {
    if (!c.started) {
        c.started = os_start_thread(log_courier_thread, nullptr);
    }
    return c.started;
}

// Queues the lines, taking them; 0 when they were dropped (queue full), -1
// when there is no writer thread (the caller writes them itself), else their
// ticket.
std::int64_t courier_post(log_courier_t& c, std::vector<std::string>& texts) {
    if (!courier_start(c)) {
        return -1;
    }
    if (c.waiting_lines + texts.size() > courier_queue_limit) {
        c.dropped += static_cast<unsigned>(texts.size());
        return 0;
    }
    c.waiting_lines += texts.size();
    c.waiting.push_back(std::move(texts));
    c.changed.notify_all();
    return static_cast<std::int64_t>(++c.posted);
}

// Waits until the line of this ticket is written, the deadline passes, or
// (give_up_when_stuck) the writer is stuck. True when it was written.
bool courier_wait(log_courier_t& c, std::unique_lock<std::mutex>& hold, std::uint64_t ticket,
                  std::uint64_t deadline_us, bool give_up_when_stuck) {
    for (;;) {
        if (c.done >= ticket) {
            return true;
        }
        const std::uint64_t now = os_monotonic_us();
        if (now >= deadline_us) {
            return false;
        }
        if (give_up_when_stuck && c.busy_since_us != 0 &&
            now - c.busy_since_us >= courier_stuck_us) {
            return false;
        }
        c.changed.wait_for(hold, courier_wait_step);
    }
}

// Hands the lines over and waits at most wait_ms for them (0: not at all).
bool hand_over(std::vector<std::string> texts, unsigned wait_ms, bool give_up_when_stuck) {
    log_courier_t& c = courier();
    const std::uint64_t deadline = os_monotonic_us() + std::uint64_t{wait_ms} * 1000u;
    std::unique_lock<std::mutex> hold(c.lock);
    const std::int64_t ticket = courier_post(c, texts);
    if (ticket < 0) {
        hold.unlock();
        orvane_write_err_logs(texts);
        return true;
    }
    if (ticket == 0 || wait_ms == 0) {
        return false;
    }
    return courier_wait(c, hold, static_cast<std::uint64_t>(ticket), deadline, give_up_when_stuck);
}

}  // namespace

void orvane_start_log_courier() {
    log_courier_t& c = courier();
    std::lock_guard<std::mutex> hold(c.lock);
    courier_start(c);
}

bool orvane_write_err_logs_within(const std::string& text, unsigned wait_ms) {
    return hand_over({text}, wait_ms, false);
}

void orvane_write_err_logs_unblocked(const std::string& text) {
    hand_over({text}, 0, true);
}

void orvane_write_err_logs_unblocked(std::vector<std::string> texts) {
    hand_over(std::move(texts), 0, true);
}

void orvane_err_logs_catch_up() {
    constexpr unsigned catch_up_limit_ms = 1000;
    log_courier_t& c = courier();
    const std::uint64_t deadline = os_monotonic_us() + std::uint64_t{catch_up_limit_ms} * 1000u;
    std::unique_lock<std::mutex> hold(c.lock);
    courier_wait(c, hold, c.posted, deadline, true);
}

void orvane_write_err_logs_valist(const char* format, ...) {
    std::lock_guard<std::mutex> hold(err_file_lock);
    std::string line = line_prefix();
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[512];
    int length = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof(small)) {
        line.append(small, static_cast<std::size_t>(length));
    } else if (length > 0) {
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&large[0], large.size(), format, again);
        line.append(large.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
    append_line(line);
}

std::string orvane_format_text(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return std::string(text, length < 0 ? 0 : std::min<std::size_t>(length, sizeof(text) - 1));
}

void orvane_write_err_logs(const char* text) {
    std::lock_guard<std::mutex> hold(err_file_lock);
    std::string line = line_prefix();
    line += text;
    append_line(line);
}

void orvane_write_err_logs(const std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> hold(err_file_lock);
    const std::string prefix = line_prefix();
    std::string lines;
    for (const std::string& text : texts) {
        lines += prefix;
        lines += text;
    }
    append_line(lines);
}
