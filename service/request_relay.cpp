#include "service/request_relay.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/policy.h"
#include "core/err_log.h"
#include "core/log_text.h"
#include "service/client_session.h"
#include "service/command_filter.h"
#include "service/command_framing.h"
#include "service/engine_budget.h"

namespace {

// How long the client's input is read and dropped, at most, once the engine
// takes no more of it.
constexpr int drain_limit_ms = 5000;
// How long the engine may take none of the client's input while more waits
// for it. An engine that reads nothing (hung) would otherwise hold the relay
// in its write for ever, and with it the client's end: its slot, its names,
// and the end of the engine itself. The engine's input pipe holds 8 kB, far
// more than a GUI sends while an engine that reads thinks.
constexpr int engine_input_stall_ms = 1000;

// The message's log lines: one a command, each behind the line's head, the
// client's text escaped so that none of it stands as a line of its own.
std::vector<std::string> message_lines(const std::string& head, const std::string& message) {
    std::vector<std::string> lines = orvane_log_command_lines(message);
    for (std::string& line : lines) {
        line.insert(0, head);
    }
    return lines;
}

// Reads and drops what the client sends until it closes, its connection is
// shut down or fails, or the limit passes.
void drain_client(os_socket_t sock, int limit_ms) {
    const std::uint64_t end = os_monotonic_us() + static_cast<std::uint64_t>(limit_ms) * 1000;
    char scratch[orvane_receive_size];
    for (std::uint64_t now = os_monotonic_us(); now < end; now = os_monotonic_us()) {
        unsigned char ready = 0;
        const int wait_ms = static_cast<int>((end - now + 999) / 1000);
        if (os_wait_readable(&sock, 1, &ready, wait_ms) <= 0 ||
            os_recv(sock, scratch, sizeof(scratch)) <= 0) {
            return;
        }
    }
}

// What the filter keeps of one client's input between messages.
struct filter_state_t {
    bool pins_sent = false;
    // A long command went out in part: the rest of its line, up to its
    // newline, goes out (pass) or is dropped (drop) with its first part.
    enum { none, pass, drop } rest_of_line = none;
};

// One command line through the filter, under the budget's lock when it may
// take a share, and with the engine's declarations as they stand.
orvane_filter_result_t filter_line(orvane_client_t* client, const orvane_policy_t& policy,
                                   filter_state_t* state, const std::string& line) {
    const bool setoption = line.find("setoption") != std::string::npos;
    std::unique_lock<std::mutex> budget_hold(orvane_budget_lock, std::defer_lock);
    if (setoption) {
        budget_hold.lock();
    }
    std::lock_guard<std::mutex> engine_hold(client->engine_lock);
    orvane_filter_input_t input{&policy, client->engine_name, &client->declared, client->uci_ok,
                                state->pins_sent, {}};
    if (setoption) {
        input.budgets = orvane_budget_views(policy, client, client->declared);
    }
    orvane_filter_result_t result = orvane_filter_command(input, line);
    state->pins_sent = state->pins_sent || result.pins_sent;
    if (result.forward && !result.granted_option.empty()) {
        orvane_budget_record(client, result.granted_option, result.granted, true);
    }
    return result;
}

// The bytes of a framed message that the engine gets, line by line through
// the filter; what the server did goes into whats. Lines pass with their
// own line ends, empty lines too; a message left with nothing but the
// newlines around what was held back gives nothing.
std::string filtered_message(orvane_client_t* client, filter_state_t* state,
                             const std::string& message, std::vector<std::string>* whats) {
    const std::shared_ptr<const orvane_policy_t> policy = orvane_policy_current();
    std::string out;
    bool held = false;
    bool passed = false;
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t newline = message.find('\n', at);
        const std::size_t end = newline == std::string::npos ? message.size() : newline + 1;
        const std::string piece = message.substr(at, end - at);
        at = end;
        if (state->rest_of_line != filter_state_t::none) {
            if (state->rest_of_line == filter_state_t::pass) {
                out += piece;
            }
            if (newline != std::string::npos) {
                state->rest_of_line = filter_state_t::none;
            }
            continue;
        }
        std::size_t content_end = piece.size();
        if (content_end > 0 && piece[content_end - 1] == '\n') {
            --content_end;
        }
        if (content_end > 0 && piece[content_end - 1] == '\r') {
            --content_end;
        }
        const std::string content = piece.substr(0, content_end);
        if (content.find_first_not_of(" \t\r") == std::string::npos) {
            out += piece;
            continue;
        }
        orvane_filter_result_t result = filter_line(client, *policy, state, content);
        if (newline == std::string::npos) {
            // The first part of a long command: it goes on only as it came.
            const bool as_it_came = result.forward && result.line == content && result.before.empty();
            if (!as_it_came && result.forward) {
                result.what = "command " + std::string("\"") +
                              orvane_log_safe_text(content.substr(0, 16)) +
                              "...\" not passed (too long to check)";
            }
            state->rest_of_line = as_it_came ? filter_state_t::pass : filter_state_t::drop;
            result.forward = as_it_came;
        }
        if (!result.what.empty()) {
            whats->push_back(result.what);
        }
        if (!result.forward) {
            held = true;
            continue;
        }
        for (const std::string& line : result.before) {
            out += line + "\n";
        }
        out += result.line + piece.substr(content_end);
        passed = true;
    }
    if (held && !passed && out.find_first_not_of("\r\n") == std::string::npos) {
        out.clear();
    }
    return out;
}

}  // namespace

void* engine_instance_request_thread(void* arg) {
    orvane_client_ptr client = orvane_client_from_arg(arg);
    const orvane_client_label_t label = orvane_client_label(*client);
    orvane_client_log(*client, ">>> Entered eng_i_req from client(%s, %d) via (%s, %s)\n");
    bool connected = false;
    orvane_end_reason_t why = orvane_end_reason_t::client_left;
    try {
        os_handle_t pipe = client->req_pipe.load();
        if (!os_connect_named_pipe(pipe) && os_last_error() != os_error_pipe_connected) {
            why = orvane_end_reason_t::engine_never_ran;
            throw std::runtime_error("Unable to connect request pipe\n");
        }
        connected = true;
        const std::string log_head = std::string("Client (") + label.client_ip + ", " +
                                     std::to_string(label.sock) + ", " + label.engine_name + ", " +
                                     label.server_ip + ") received UCI cmd >> ";
        orvane_framing_t framing;
        filter_state_t filter;
        int wait_ms = -1;
        for (bool client_ended = false; !client_ended;) {
            // While bytes are held, the next receive is waited for only so
            // long; then they go out as a message of their own.
            unsigned char ready = 0;
            const bool time_out =
                wait_ms >= 0 && os_wait_readable(&client->sock, 1, &ready, wait_ms) == 0;
            char buffer[orvane_receive_size] = {};
            const long received = time_out ? 0 : os_recv(client->sock, buffer, sizeof(buffer));
            client_ended = !time_out && received < 1;
            // The client's end, like a time-out, gives what is held to the
            // engine.
            orvane_framing_step_t step = orvane_frame_commands(
                &framing, buffer, received > 0 ? static_cast<std::size_t>(received) : 0,
                received < 1);
            wait_ms = step.wait_ms;
            std::vector<std::string> whats;
            const std::string message =
                step.write.empty() ? step.write
                                   : filtered_message(client.get(), &filter, step.write, &whats);
            // The client learns what the server did in its own lines, and
            // the log in one line each.
            for (const std::string& what : whats) {
                orvane_client_notify(client.get(), orvane_filter_notice(what) + "\n");
                orvane_client_log(*client, "Client (%s, %d, %s, %s) %s\n", what.c_str());
            }
            if (message.empty()) {
                // A held piece: a client that coalesces small writes sends
                // the rest only once this one is acknowledged.
                if (received > 0) {
                    os_acknowledge_received(client->sock);
                }
                continue;
            }
            // The engine gets the command before the log line is written, and
            // the line goes to the log's writer thread: the engine works while
            // the line goes to the file, and a log that blocks holds up the
            // line, never the next command.
            std::uint32_t written = 0;
            bool ok = os_write_pipe(pipe, message.data(),
                                    static_cast<std::uint32_t>(message.size()), &written,
                                    engine_input_stall_ms);
            int error = os_last_error();
            // The acknowledgement follows the write, so that it costs the
            // command no time on its way to the engine.
            if (received > 0) {
                os_acknowledge_received(client->sock);
            }
            orvane_write_err_logs_unblocked(message_lines(log_head, message));
            if (!ok || written != message.size()) {
                why = orvane_end_reason_t::engine_input_lost;
                throw std::runtime_error(orvane_format_text(
                    "WriteFile failed, rval(%d), rbytes(%d), wbytes(%d), GLE=%d.\n", ok ? 1 : 0,
                    static_cast<int>(message.size()), static_cast<int>(written), error));
            }
        }
    } catch (const std::exception& error) {
        orvane_err_logs_catch_up();  // the commands' lines come first
        if (connected) {
            orvane_client_close_pipe(&client->req_pipe);
        }
        orvane_client_log(*client, "<<< ERROR on eng_i_req for Client (%s, %d) (%s, %s): %s",
                          error.what());
        if (why == orvane_end_reason_t::engine_input_lost) {
            // The engine's last output may still be on its way to the
            // client. Closing while the client sends would reset the
            // connection under it, so the client's input is dropped until
            // it leaves on the end that the response relay gives it.
            drain_client(client->sock, drain_limit_ms);
        }
    }
    // Another thread that cut the client off knows better why it ends.
    const int cut_off = client->cut_off_reason.load();
    if (cut_off >= 0) {
        why = static_cast<orvane_end_reason_t>(cut_off);
    }
    // The client's end, also after a failure: a client whose engine is gone
    // is disconnected and its slot freed instead of being held for ever.
    orvane_err_logs_catch_up();
    orvane_client_end(client.get(), why);
    return nullptr;
}
