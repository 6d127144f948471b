// Publishing one engine: the launch thread that a scan starts for every
// engine line, and the engine listener it becomes for a new engine.
#pragma once

struct engine_entry_t;

// 0 in the server. A test build sets it: each engine listener then fails
// once it has taken this many connections, as a broken listener would.
extern unsigned orvane_listener_fails_after;

// Thread body; arg is the heap launch record (engine_entry_t), owned from here.
void* engine_launch_thread(void* arg);
// Opens the engine's port, publishes its reserved registry entry (null: the
// table was full) and serves logins until the stop flag or a failure.
// Returns 0 on every path; the caller gives back a reservation left unused.
int orvane_engine_socket(const char* dir, const char* exe, const char* port, const char* name,
                         const char* args, engine_entry_t* reserved);
