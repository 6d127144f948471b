// The few things the scripted test engine does differently on Linux and on
// Windows; the rest of test_engine.cpp is the same on both.
#pragma once

#include <string>

// Makes standard input and output carry bytes unchanged (no CRLF rewriting).
void test_engine_binary_streams();

// Opens FILE for appending recorded input, unbuffered; -1 when it cannot.
int test_engine_open_record(const std::string& path);

// Writes the numbers of the descriptors open in this process to FILE, one a
// line; writes nothing where the system has no list of them.
void test_engine_write_fd_list(const std::string& path);

// Ends the process the way a crashing engine ends: by a fault, with no core
// file and no dialog.
[[noreturn]] void test_engine_crash();

// Makes the polite stop request of the system (SIGTERM) do nothing, as an
// engine that hangs would; Windows ends a process without asking it.
void test_engine_ignore_stop_request();
