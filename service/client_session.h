// One connected client's service, shared by its three threads (request
// relay, response relay, engine process runner).
//
// Each thread works from the copies kept here, never from the registry slot,
// so a later client that claims the same slot changes nothing for them. The
// client's socket is closed exactly once, when the last thread lets go of
// the session: until then no other connection can be handed the same
// descriptor value, so no thread ever sends or receives on a stranger's
// connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine_registry.h"
#include "core/text.h"
#include "net/socket_set.h"
#include "platform/platform.h"
#include "service/engine_lines.h"

// Why a client's service ends; each reason takes its own steps of the
// client's end (client_session.cpp).
enum class orvane_end_reason_t {
    client_left,        // the client closed its connection, or it failed
    engine_ended,       // the engine's output ended and the client was let go
    engine_input_lost,  // the engine took no more of the client's input
    engine_never_ran,   // the engine never opened the client's pipes
    stalled_reader,     // the client took none of its engine's output for too long
    refused,            // the login could not serve the client; no relay runs
};

// How long a client may take none of its engine's output, while the engine
// has output waiting, before it is cut off (the line of that end says 60 s).
// 60000 in the server; only a test build of it sets a shorter limit.
extern int orvane_client_stall_ms;

// Where the client's engine is: not started yet, running, or ended (or
// never to run).
enum class orvane_engine_state_t { not_started, running, ended };

struct orvane_client_t {
    engine_instance_t* slot = nullptr;  // the claimed slot, freed at the client's end
    os_socket_t sock = os_invalid_socket;
    char client_ip[orvane_text_size] = "";
    // The client in the per-client names (pipes, instance copy): the
    // file-name form of its address (net/address_text.h), with "~2", "~3",
    // ... for a further client of the same address.
    char client_name[orvane_text_size] = "";
    bool holds_name = false;  // client_name is taken in the table of names in use
    // The entry whose engine places the client holds one of, or null.
    const engine_entry_t* holds_place = nullptr;
    char server_ip[orvane_text_size] = "";
    char engine_name[orvane_text_size] = "";
    char engine_dir[orvane_text_size] = "";
    char engine_args[orvane_text_size] = "";
    char instance_exe[orvane_text_size] = "";
    char req_pipe_name[orvane_text_size] = "";
    char rsp_pipe_name[orvane_text_size] = "";
    std::atomic<os_handle_t> req_pipe{os_invalid_handle};
    std::atomic<os_handle_t> rsp_pipe{os_invalid_handle};
    // The engine listener's master set; the pointer also keeps it alive.
    std::shared_ptr<orvane_socket_set_t> master_set;
    std::atomic<bool> left_set{false};  // taken out of the master set
    // The run of the engine's command line, through which the client's end
    // stops an engine that does not end by itself.
    std::shared_ptr<os_command_run_t> engine_run = os_new_command_run();
    std::atomic<bool> ending{false};  // the client's end has begun
    // Why another thread cut the client off (an orvane_end_reason_t), or -1.
    std::atomic<int> cut_off_reason{-1};
    // Guarded by the lock of the sessions' ends (client_session.cpp).
    bool request_relay_ended = false;
    bool response_relay_ended = false;
    orvane_engine_state_t engine_state = orvane_engine_state_t::not_started;
    // What the engine declared, as the response relay reads it, for the
    // request relay's filter; guarded by engine_lock.
    std::mutex engine_lock;
    std::vector<orvane_option_decl_t> declared;
    bool uci_ok = false;  // the engine has sent "uciok"
    // The client's output, engine bytes and the server's notices, goes out
    // one send at a time; guarded by output_lock. A notice waits while the
    // bytes sent so far end inside an engine line.
    std::mutex output_lock;
    bool output_mid_line = false;
    std::string waiting_notices;

    orvane_client_t() = default;
    orvane_client_t(const orvane_client_t&) = delete;
    orvane_client_t& operator=(const orvane_client_t&) = delete;
    ~orvane_client_t();
};

using orvane_client_ptr = std::shared_ptr<orvane_client_t>;

// The four values that name a client in its threads' log lines, in their
// order: client address, socket value, engine name, server address.
struct orvane_client_label_t {
    const char* client_ip;
    int sock;
    const char* engine_name;
    const char* server_ip;
};
orvane_client_label_t orvane_client_label(const orvane_client_t& client);
// Writes a fixed line of a client's thread whose format takes the four
// values in their order and, where it has a fifth "%s", the text.
void orvane_client_log(const orvane_client_t& client, const char* format, const char* text = "");

// Takes the client's name for its per-client names: the file-name form of
// its address, or, while an earlier client of that name on the same engine
// still holds it (connected, or its engine still running), that form with
// "~2", "~3", ..., the lowest number free. The session gives it back when it
// goes.
void orvane_client_take_name(orvane_client_t* client);

// Takes one of the entry's 64 engine places for the client; false when all
// are taken. A place counts an engine process from the login until the
// process has ended, also after its client has left and its slot is free:
// a client that comes and goes over and over cannot run more than 64
// engines of the entry at once. The session gives it back when it goes,
// which is after its engine has ended.
bool orvane_client_take_place(orvane_client_t* client, const engine_entry_t* entry);

// Closes a pipe handle of the session once; later calls do nothing.
void orvane_client_close_pipe(std::atomic<os_handle_t>* pipe);
// The relays' ends. The request relay's end is marked by the client's end;
// the response relay marks its own when the engine's output has ended and
// all of it is sent.
enum class orvane_relay_t { request, response };
void orvane_client_mark_relay_ended(orvane_client_t* client, orvane_relay_t relay);
// Waits at most timeout_ms for the relay's end; true when it came.
bool orvane_client_wait_relay_end(orvane_client_t* client, orvane_relay_t relay, int timeout_ms);
// The process runner reports where the engine is.
void orvane_client_set_engine_state(orvane_client_t* client, orvane_engine_state_t state);

// Sends the engine's bytes to the client; mid_line says that they end inside
// a line. Notices waiting for a line's end follow them once one comes. The
// result is that of os_send_all.
bool orvane_client_send_output(orvane_client_t* client, const std::string& bytes, bool mid_line);
// Sends one line of the server's own to the client, between two of the
// engine's lines: at once, or once the engine's line in progress has ended.
void orvane_client_notify(orvane_client_t* client, const std::string& line);

// Asks for the client's end from another thread than the request relay: the
// reason is kept for the end, and the connection is shut down, so that the
// request relay wakes and ends the client.
void orvane_client_cut_off(orvane_client_t* client, orvane_end_reason_t why);
// The client's end, whatever its reason, run once: the request relay's last
// step, or the login's when no relay runs. In order: the client counts as
// gone (the closing line), leaves the listener's set, its request pipe
// closes (the engine's end of input), the engine's last output is waited
// for, the connection is shut down, the request relay's exit line, the slot
// is freed, and an engine still running 10 s after its end of input is
// stopped. Later calls do nothing.
void orvane_client_end(orvane_client_t* client, orvane_end_reason_t why);

// Starts a thread with its own reference to the session; false on failure.
bool orvane_start_client_thread(void* (*body)(void*), const orvane_client_ptr& client);
// In a thread body: takes over the reference passed by orvane_start_client_thread.
orvane_client_ptr orvane_client_from_arg(void* arg);
