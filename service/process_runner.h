// The engine process runner: runs the client's copy of the engine in the
// engine directory with its input and output bound to the client's pipes,
// and logs the command line and its status.
#pragma once

#include <string>

// Thread body; arg from orvane_start_client_thread.
void* engine_instance_thread(void* arg);

// The argument text: empty for an empty field, else a blank, each
// ':'-separated word followed by one blank.
std::string orvane_argument_text(const char* args);
// A directory or file name in double quotes: the command interpreter then
// reads "&", "(", ")", "^" and blanks in it as part of the name. The
// configuration scan refuses names and arguments that hold a double quote
// or a character that quotes do not protect.
std::string orvane_command_quoted(const std::string& name);
// cd /d "DIR" && "EXE" ARGS < "REQ" > "RSP" (the arguments unquoted: they
// are several words).
std::string orvane_engine_command(const char* dir, const char* instance_exe, const char* args,
                                  const char* req_pipe_name, const char* rsp_pipe_name);
