// The diagnostic log: one append-only file, "OrvaneAgentErr.log" in the
// working directory, opened and closed for every line under one lock.
// A line is: timestamp, " Agent Server[", host name, "] ", message. The
// message carries its own "\n". A line that cannot be written is dropped.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

extern const char err_file_name[];
// Guards the file for one line at a time. Usable from program start
// (constant initialisation) and never destroyed before the process ends.
extern std::mutex err_file_lock;

// The timestamp: local time as "%Y-%m-%d.%X", 19 characters.
std::string currentDateTime();

// Formatted writer: format is always one of the program's fixed texts.
void orvane_write_err_logs_valist(const char* format, ...) ORVANE_PRINTF(1, 2);
// A fixed format rendered into a text, for error texts that carry numbers.
std::string orvane_format_text(const char* format, ...) ORVANE_PRINTF(1, 2);
// Lines that a thread must not wait for when the log blocks (a log on a hung
// file system): they are handed to the log's own writer thread, which writes
// them with the plain writer in the order they came.
//
// Starts the writer thread; otherwise the first handed-over line starts it.
// Without it (no thread could be started) senders write their lines themselves.
void orvane_start_log_courier();
// Waits until the line is in the file, or returns false after wait_ms.
bool orvane_write_err_logs_within(const std::string& text, unsigned wait_ms);
// For threads that forward client data: queues the line and returns at once.
void orvane_write_err_logs_unblocked(const std::string& text);
// The same for lines that belong together (the commands of one receive):
// they are written as one, each behind its prefix, no other line between.
void orvane_write_err_logs_unblocked(std::vector<std::string> texts);
// Waits until the lines handed over so far are in the file, so that a
// sender's next line of its own follows them; gives up once the log has been
// stuck on one line for a moment, and after 1 s at most.
void orvane_err_logs_catch_up();

// Plain writer: text is written unchanged ('%' included).
void orvane_write_err_logs(const char* text);
inline void orvane_write_err_logs(const std::string& text) {
    orvane_write_err_logs(text.c_str());
}
// Several lines in one append, each behind its own prefix.
void orvane_write_err_logs(const std::vector<std::string>& texts);
