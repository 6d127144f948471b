#include "service/client_session.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/err_log.h"
#include "net/address_text.h"
#include "service/engine_budget.h"

int orvane_client_stall_ms = 60000;

namespace {

// The ends of all sessions: relays ending, engines starting and ending.
std::mutex session_end_lock;
std::condition_variable session_end_changed;

// The per-client names in use, as engine directory, newline, client name.
std::mutex names_lock;
std::set<std::string> names_in_use;

// The engine places taken, by entry.
std::mutex places_lock;
std::map<const engine_entry_t*, int> places_taken;

// How long the engine's last output is waited for once the client's input
// has ended.
constexpr int output_wait_ms = 2000;
// How long an engine may go on after its end of input once its client has
// left, and how long it is given to end on the request to end before it is
// ended outright.
constexpr auto engine_end_grace = std::chrono::seconds(10);
constexpr int engine_kill_grace_ms = 2000;

std::string name_key(const char* engine_dir, const std::string& name) {
    return std::string(engine_dir) + "\n" + name;
}

// What each end does beyond the steps common to all.
struct end_steps_t {
    orvane_end_reason_t why;
    bool on_request_relay;  // runs as the request relay's last step
    bool waits_for_output;  // the engine's last output can still reach the client
    const char* why_line;   // a client line saying why, or null
};

const end_steps_t end_steps[] = {
    {orvane_end_reason_t::client_left, true, true, nullptr},
    {orvane_end_reason_t::engine_ended, true, true, nullptr},
    {orvane_end_reason_t::engine_input_lost, true, true, nullptr},
    {orvane_end_reason_t::engine_never_ran, true, true, nullptr},
    {orvane_end_reason_t::stalled_reader, true, false,
     "Client (%s, %d) (%s, %s) took none of its engine's output for 60 s: cut off\n"},
    {orvane_end_reason_t::refused, false, false, nullptr},
};

const end_steps_t& steps_for(orvane_end_reason_t why) {
    for (const end_steps_t& steps : end_steps) {
        if (steps.why == why) {
            return steps;
        }
    }
    return end_steps[0];
}

// Takes the socket out of the listener's master set (once): a step of the
// client's end, and of the session's own end for a login that failed.
void leave_set(orvane_client_t* client) {
    if (client->master_set && !client->left_set.exchange(true)) {
        std::lock_guard<std::mutex> hold(orvane_master_set_lock);
        socket_set_remove(client->master_set.get(), client->sock);
    }
}

// The last step of the client's end: waits for the engine's own end until
// the grace after its end of input has passed, then ends it.
void stop_engine(orvane_client_t* client, std::chrono::steady_clock::time_point input_ended) {
    {
        std::unique_lock<std::mutex> hold(session_end_lock);
        if (session_end_changed.wait_until(hold, input_ended + engine_end_grace, [&] {
                return client->engine_state == orvane_engine_state_t::ended;
            })) {
            return;
        }
        if (client->engine_state == orvane_engine_state_t::running) {
            hold.unlock();
            orvane_client_log(*client,
                              "Engine of client(%s, %d) via (%s, %s) still runs 10 s after its "
                              "input ended: ending it\n");
        }
    }
    // Its end is logged by its process runner, with its status.
    os_end_command_run(client->engine_run.get(), engine_kill_grace_ms);
}

}  // namespace

orvane_client_t::~orvane_client_t() {
    orvane_client_close_pipe(&req_pipe);
    orvane_client_close_pipe(&rsp_pipe);
    if (sock != os_invalid_socket) {
        leave_set(this);
        os_close_socket(sock);
    }
    if (holds_name) {
        std::lock_guard<std::mutex> hold(names_lock);
        names_in_use.erase(name_key(engine_dir, client_name));
    }
    if (holds_place != nullptr) {
        std::lock_guard<std::mutex> hold(places_lock);
        --places_taken[holds_place];
    }
}

bool orvane_client_take_place(orvane_client_t* client, const engine_entry_t* entry) {
    std::lock_guard<std::mutex> hold(places_lock);
    int& taken = places_taken[entry];
    if (taken >= orvane_max_instances) {
        return false;
    }
    ++taken;
    client->holds_place = entry;
    return true;
}

orvane_client_label_t orvane_client_label(const orvane_client_t& client) {
    return {client.client_ip, static_cast<int>(client.sock), client.engine_name, client.server_ip};
}

void orvane_client_log(const orvane_client_t& client, const char* format, const char* text) {
    const orvane_client_label_t label = orvane_client_label(client);
    orvane_write_err_logs_valist(format, label.client_ip, label.sock, label.engine_name,
                                 label.server_ip, text);
}

void orvane_client_take_name(orvane_client_t* client) {
    std::lock_guard<std::mutex> hold(names_lock);
    for (int number = 1;; ++number) {
        std::string name = orvane_address_file_name(client->client_ip);
        if (number > 1) {
            name += "~" + std::to_string(number);
        }
        if (names_in_use.insert(name_key(client->engine_dir, name)).second) {
            orvane_copy_text(client->client_name, name.c_str());
            client->holds_name = true;
            return;
        }
    }
}

void orvane_client_close_pipe(std::atomic<os_handle_t>* pipe) {
    os_handle_t handle = pipe->exchange(os_invalid_handle);
    if (handle != os_invalid_handle) {
        os_close_handle(handle);
    }
}

namespace {

bool& relay_ended(orvane_client_t* client, orvane_relay_t relay) {
    return relay == orvane_relay_t::request ? client->request_relay_ended
                                            : client->response_relay_ended;
}

}  // namespace

void orvane_client_mark_relay_ended(orvane_client_t* client, orvane_relay_t relay) {
    {
        std::lock_guard<std::mutex> hold(session_end_lock);
        relay_ended(client, relay) = true;
    }
    session_end_changed.notify_all();
}

bool orvane_client_wait_relay_end(orvane_client_t* client, orvane_relay_t relay, int timeout_ms) {
    std::unique_lock<std::mutex> hold(session_end_lock);
    return session_end_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                        [&] { return relay_ended(client, relay); });
}

void orvane_client_set_engine_state(orvane_client_t* client, orvane_engine_state_t state) {
    {
        // A running engine counts against the budgets; an ended one gives
        // its shares back.
        std::lock_guard<std::mutex> hold(orvane_budget_lock);
        if (state == orvane_engine_state_t::running) {
            orvane_budget_join(client);
        } else if (state == orvane_engine_state_t::ended) {
            orvane_budget_leave(client);
        }
    }
    {
        std::lock_guard<std::mutex> hold(session_end_lock);
        client->engine_state = state;
    }
    session_end_changed.notify_all();
}

bool orvane_client_send_output(orvane_client_t* client, const std::string& bytes, bool mid_line) {
    std::lock_guard<std::mutex> hold(client->output_lock);
    client->output_mid_line = mid_line;
    std::string out = bytes;
    if (!mid_line) {
        out += client->waiting_notices;
        client->waiting_notices.clear();
    }
    return out.empty() || os_send_all(client->sock, out.data(), out.size(), orvane_client_stall_ms);
}

void orvane_client_notify(orvane_client_t* client, const std::string& line) {
    std::lock_guard<std::mutex> hold(client->output_lock);
    if (client->output_mid_line) {
        client->waiting_notices += line;
        return;
    }
    os_send_all(client->sock, line.data(), line.size(), orvane_client_stall_ms);
}

void orvane_client_cut_off(orvane_client_t* client, orvane_end_reason_t why) {
    int none = -1;
    client->cut_off_reason.compare_exchange_strong(none, static_cast<int>(why));
    os_shutdown_socket(client->sock);
    os_cancel_named_pipe(client->req_pipe.load());
}

void orvane_client_end(orvane_client_t* client, orvane_end_reason_t why) {
    if (client->ending.exchange(true)) {
        return;
    }
    const end_steps_t& steps = steps_for(why);
    const orvane_client_label_t label = orvane_client_label(*client);
    if (steps.on_request_relay) {
        orvane_write_err_logs_valist("Closing (%d) from client(%s) for engine(%s)\n", label.sock,
                                     label.client_ip, label.engine_name);
    }
    if (steps.why_line != nullptr) {
        orvane_client_log(*client, steps.why_line);
    }
    leave_set(client);
    // The engine sees the end of its input first. What it still writes then
    // reaches a client that has only ended its sending side (a script that
    // pipes its commands in) before the connection is shut down.
    orvane_client_close_pipe(&client->req_pipe);
    const auto input_ended = std::chrono::steady_clock::now();
    if (steps.waits_for_output) {
        orvane_client_wait_relay_end(client, orvane_relay_t::response, output_wait_ms);
    }
    os_shutdown_socket(client->sock);
    if (steps.on_request_relay) {
        orvane_client_log(*client, "<<< Exited eng_i_req from client(%s, %d) via (%s, %s)\n");
    }
    if (client->slot != nullptr) {
        orvane_release_instance(client->slot);
    }
    orvane_client_mark_relay_ended(client, orvane_relay_t::request);
    stop_engine(client, input_ended);
}

bool orvane_start_client_thread(void* (*body)(void*), const orvane_client_ptr& client) {
    auto reference = std::make_unique<orvane_client_ptr>(client);
    if (!os_start_thread(body, reference.get())) {
        return false;
    }
    reference.release();  // the thread owns it now
    return true;
}

orvane_client_ptr orvane_client_from_arg(void* arg) {
    std::unique_ptr<orvane_client_ptr> reference(static_cast<orvane_client_ptr*>(arg));
    return std::move(*reference);
}
