#include "service/response_relay.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <mutex>

#include "core/err_log.h"
#include "control/policy.h"
#include "core/server_globals.h"
#include "service/client_session.h"
#include "service/command_filter.h"
#include "service/engine_budget.h"
#include "service/engine_lines.h"

namespace {

constexpr std::uint32_t read_size = 8192;
// How long a client that keeps its connection open after the engine's end
// is given to close it before the server cuts it off.
constexpr int client_linger_ms = 2000;

bool begins_with(const std::string& line, const char* start) {
    return line.compare(0, std::strlen(start), start) == 0;
}

// An option declaration: kept for the request relay's filter, counted at
// its default against its budget, and shown with the most this client
// could be granted as its max.
std::string on_option_line(orvane_client_t* client, const std::string& line) {
    orvane_option_decl_t option;
    if (!orvane_parse_option_line(line, &option)) {
        return line;
    }
    const std::shared_ptr<const orvane_policy_t> policy = orvane_policy_current();
    const long long total = orvane_budget_total(*policy, option.name);
    long long value = 0;
    if (total >= 0 && option.type == orvane_option_type_t::spin &&
        orvane_parse_whole_number(option.default_value, &value)) {
        std::lock_guard<std::mutex> hold(orvane_budget_lock);
        orvane_budget_record(client, option.name, value, false);
    }
    {
        std::lock_guard<std::mutex> hold(client->engine_lock);
        const std::string key = orvane_option_key(option.name);
        bool replaced = false;
        for (orvane_option_decl_t& known : client->declared) {
            if (orvane_option_key(known.name) == key) {
                known = option;
                replaced = true;
            }
        }
        if (!replaced) {
            client->declared.push_back(option);
        }
    }
    const long long max = orvane_option_shown_max(*policy, client->engine_name, option, total);
    return max < 0 ? line : orvane_replace_option_max(line, max);
}

// The bytes sent for one whole line of the engine's.
std::string on_engine_line(orvane_client_t* client, const std::string& line) {
    if (begins_with(line, "id name ")) {
        return orvane_rewrite_identification(line, qav_header, client->server_ip,
                                             client->engine_name);
    }
    if (begins_with(line, "option name ")) {
        return on_option_line(client, line);
    }
    if (line == "uciok\n" || line == "uciok\r\n" || line == "uciok") {
        std::lock_guard<std::mutex> hold(client->engine_lock);
        client->uci_ok = true;
    }
    return line;
}

}  // namespace

void* engine_instance_response_thread(void* arg) {
    orvane_client_ptr client = orvane_client_from_arg(arg);
    orvane_client_log(*client, ">>> Entered eng_i_rsp from client(%s, %d) via (%s, %s)\n");
    try {
        os_handle_t pipe = client->rsp_pipe.load();
        if (!os_connect_named_pipe(pipe) && os_last_error() != os_error_pipe_connected) {
            throw std::runtime_error("Unable to connect response pipe\n");
        }
        std::string buffer(read_size, '\0');
        bool cut_off = false;  // the client took no output: the rest is dropped
        orvane_line_reader_t reader;
        const orvane_line_fn on_line = [&client](const std::string& line) {
            return on_engine_line(client.get(), line);
        };
        for (;;) {
            std::uint32_t got = 0;
            bool ok = os_read_pipe(pipe, &buffer[0], read_size, &got);
            if (!ok || got == 0) {
                int error = os_last_error();
                // A line start held for its end goes out as it is.
                const std::string rest = orvane_end_engine_output(&reader, on_line);
                if (!cut_off && !rest.empty()) {
                    orvane_client_send_output(client.get(), rest, true);
                }
                const char* format =
                    error == os_error_broken_pipe
                        ? "ReadFile failed, client disconnected, rval(%d), rbytes(%d), GLE=%d.\n"
                        : "ReadFile failed, rval(%d), rbytes(%d), GLE=%d.\n";
                throw std::runtime_error(
                    orvane_format_text(format, ok ? 1 : 0, static_cast<int>(got), error));
            }
            const std::string out = orvane_read_engine_output(&reader, buffer.data(), got, on_line);
            if (cut_off) {
                continue;  // the engine is not held up by a client that is gone
            }
            // A failed send does not end the relay: the engine's end does.
            const bool sent = orvane_client_send_output(client.get(), out, reader.mid_line);
            if (!sent && os_send_stalled(os_last_socket_error())) {
                cut_off = true;
                orvane_client_cut_off(client.get(), orvane_end_reason_t::stalled_reader);
            }
        }
    } catch (const std::exception& error) {
        orvane_client_close_pipe(&client->rsp_pipe);
        orvane_client_log(*client, "<<< ERROR on eng_i_rsp for Client (%s, %d) (%s, %s): %s",
                          error.what());
    }
    orvane_client_log(*client, "<<< Exited eng_i_rsp from client(%s, %d) via (%s, %s)\n");
    // The engine has ended and its last output is out. The client receives
    // all of it, then the end of the connection, and leaves: its request
    // relay, woken from its receive or its pipe wait, does the client's end.
    // Only the sending side is shut here: a connection closed while the
    // client still sends is reset, and a reset throws away output that the
    // client has not read yet.
    os_shutdown_send(client->sock);
    os_cancel_named_pipe(client->req_pipe.load());
    orvane_client_mark_relay_ended(client.get(), orvane_relay_t::response);
    if (!orvane_client_wait_relay_end(client.get(), orvane_relay_t::request, client_linger_ms)) {
        // A client that stays is cut off.
        orvane_client_cut_off(client.get(), orvane_end_reason_t::engine_ended);
    }
    return nullptr;
}
