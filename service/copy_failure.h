// Why a copy of an engine's executable failed. The copy runs through the
// command interpreter, which reports nothing but a status; the login asks
// here afterwards, and the answer comes from looking at the source and the
// target as they are now.
#pragma once

#include <string>

// A short text naming the cause: "no such file", "no space left on the
// device", "file in use (busy)", "not writable (permission denied)", or
// another system text; "cause not found" when nothing is wrong any more.
std::string orvane_copy_failure_cause(const std::string& source, const std::string& target);
// Logs "copy (SOURCE) to (TARGET) failed: CAUSE" for the copy of the engine
// executable dir + exe to dir + instance_exe (dir ends with a separator).
void orvane_log_copy_failure(const char* dir, const char* exe, const char* instance_exe);
