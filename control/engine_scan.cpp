/*
 * Reads orvane_agent.conf line by line, splits each line into name, port, executable and
 * arguments, refuses lines that are too long or hold command-interpreter syntax, and hands each
 * accepted engine to its own launch thread. The whole scan runs under the busy lock. With reply
 * nonzero the policy is reloaded first, and the management client gets one line per launched
 * engine followed by a closing mark; with reply zero nothing is sent and the logs show socket 0.
 */
#include "control/engine_scan.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "control/policy.h"
#include "core/engine_registry.h"
#include "core/err_log.h"
#include "core/server_globals.h"
#include "net/address_text.h"
#include "service/engine_launcher.h"

const char orvane_conf_file_name[] = "orvane_agent.conf";
const char orvane_command_syntax_chars[] = "&|<>^%\"()";

namespace {

constexpr unsigned launch_pause_ms = 50;
// A management client that reads nothing for this long loses its reply.
constexpr int reply_stall_ms = 10000;
// Sent with its terminating NUL: sizeof gives 11 bytes.
constexpr char closing_mark[11] = {'s', 'c', 'a', 'n', 'i', 's', 'd', 'o', 'n', 'e', '\0'};
constexpr const char* blanks = " \t\v\f\r";

bool is_blank(char c) {
    // strchr would match the string's own terminator for '\0', so '\0' is excluded explicitly.
    return c != '\0' && std::strchr(blanks, c) != nullptr;
}

// Reads one line of the file (without its line feed); false at the end.
bool read_line(std::FILE* file, std::string* line) {
    line->clear();
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n') {
            return true;
        }
        line->push_back(static_cast<char>(c));
    }
    // A final line without a line feed is still returned; an empty remainder ends the reading.
    return !line->empty();
}

}  // namespace

orvane_line_kind_t orvane_parse_engine_line(const std::string& line, orvane_engine_line_t* out) {
    // A line that starts with '#' or a blank is skipped whole, so an indented engine line is
    // ignored.
    if (line.empty() || line[0] == '#' || is_blank(line[0])) {
        return orvane_line_kind_t::skipped;
    }
    std::string tokens[4];
    std::size_t pos = 0;
    // Exactly four tokens are taken: missing ones stay empty and anything after the fourth is
    // dropped, so "sf 5000 fish -a -b" gives arguments "-a" only.
    for (std::string& token : tokens) {
        while (pos < line.size() && is_blank(line[pos])) {
            ++pos;
        }
        std::size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos])) {
            ++pos;
        }
        token = line.substr(start, pos - start);
    }
    out->name = tokens[0];
    out->port = tokens[1];
    out->exe_as_read = tokens[2];
    out->args = tokens[3];
    // ".exe" anywhere in the text counts; "fish" becomes "fish.exe" with exe_appended set.
    out->exe_appended = out->exe_as_read.find(".exe") == std::string::npos;
    out->exe = out->exe_appended ? out->exe_as_read + ".exe" : out->exe_as_read;
    for (const std::string* token : {&out->name, &out->port, &out->exe, &out->args}) {
        // The executable is measured with ".exe" already added, so a name that fits only without
        // it is refused.
        if (token->size() >= orvane_text_size) {
            return orvane_line_kind_t::too_long;
        }
    }
    // The port is not searched for syntax characters, and the executable is checked as read,
    // before any ".exe" is added.
    const std::pair<const char*, const std::string*> checked[] = {
        {"name", &out->name}, {"executable", &out->exe_as_read}, {"arguments", &out->args}};
    for (const auto& token : checked) {
        std::size_t at = token.second->find_first_of(orvane_command_syntax_chars);
        if (at != std::string::npos) {
            out->refused_token = token.first;
            out->refused_char = (*token.second)[at];
            return orvane_line_kind_t::syntax;
        }
    }
    return orvane_line_kind_t::engine;
}

bool orvane_scan_and_load_engines(os_socket_t sock, int reply) {
    const int sock_value = reply != 0 ? static_cast<int>(sock) : 0;
    orvane_busy_acquire(">>> Client socket (%d) acquired lock to scan/load engine...\n",
                        sock_value);
    bool delivered = true;
    // A reply that stalls is dropped, and so is every later one.
    auto send_reply = [&](const char* bytes, std::size_t length) {
        if (reply != 0 && delivered) {
            delivered = os_send_all(sock, bytes, length, reply_stall_ms);
        }
    };
    try {
        std::string server_ip;
        if (reply != 0) {
            char local[orvane_address_text_size];
            os_local_address(sock, local, sizeof(local));
            server_ip = orvane_address_shown_text(local);
            orvane_write_err_logs_valist("[MGMT] Local IP is (%s)\n", server_ip.c_str());
        }
        char cwd[orvane_text_size];
        if (!os_working_dir(cwd, sizeof(cwd))) {
            throw std::runtime_error("ERROR: failed to get current path\n");
        }
        // Terminates the buffer in case the working directory filled it.
        cwd[sizeof(cwd) - 1] = '\0';
        // Start-up read the policy before its first scan; an operator's scan
        // takes in what the file says now.
        if (reply != 0) {
            orvane_policy_reload();
        }
        os_file_ptr conf = os_open_read(orvane_conf_file_name);
        // Without the file the lock is released and the scan ends with no reply lines and no
        // closing mark.
        if (!conf) {
            orvane_busy_release_quiet();
            return delivered;
        }
        std::string line;
        while (read_line(conf.get(), &line)) {
            orvane_engine_line_t engine;
            orvane_line_kind_t kind = orvane_parse_engine_line(line, &engine);
            if (kind == orvane_line_kind_t::skipped) {
                continue;
            }
            if (kind == orvane_line_kind_t::too_long) {
                orvane_write_err_logs_valist(
                    "Engine line refused: a token is longer than 255 characters (%.40s...)\n",
                    line.c_str());
                continue;
            }
            if (kind == orvane_line_kind_t::syntax) {
                orvane_write_err_logs_valist(
                    "Engine (%s) refused: the character (%c) in its %s is syntax to the command "
                    "interpreter\n",
                    engine.name.c_str(), engine.refused_char, engine.refused_token);
                continue;
            }
            if (engine.exe_appended) {
                orvane_write_err_logs_valist("%s doesn't have exe\n", engine.exe_as_read.c_str());
            }
            orvane_write_err_logs_valist("Engine n(%s) p(%s) exe(%s) arg(%s)\n",
                                         engine.name.c_str(), engine.port.c_str(),
                                         engine.exe.c_str(), engine.args.c_str());
            // nothrow turns a failed allocation into a logged, skipped line instead of an
            // exception that would end the scan.
            std::unique_ptr<engine_entry_t> record(new (std::nothrow) engine_entry_t);
            if (!record) {
                orvane_write_err_logs_valist("Unable to allocate launch record for engine(%s)\n",
                                             engine.name.c_str());
                continue;
            }
            orvane_copy_text(record->dir, cwd);
            orvane_copy_text(record->name, engine.name.c_str());
            orvane_copy_text(record->exe, engine.exe.c_str());
            orvane_copy_text(record->port, engine.port.c_str());
            orvane_copy_text(record->args, engine.args.c_str());
            if (!os_start_thread(engine_launch_thread, record.get())) {
                orvane_write_err_logs_valist("Unable to create launch thread for engine(%s)\n",
                                             engine.name.c_str());
                continue;
            }
            // Ownership passes only once the thread has started; on failure the unique_ptr frees
            // the record.
            record.release();  // the launch thread owns it now
            os_sleep_ms(launch_pause_ms);
            std::string reply_line =
                std::string(qav_header) + server_ip + "_" + engine.port + "_" + engine.name + "\n";
            send_reply(reply_line.data(), reply_line.size());
        }
        // Sent even when no engine was accepted, so the client always sees the end of a finished
        // scan.
        send_reply(closing_mark, sizeof(closing_mark));
        conf.reset();
        orvane_busy_release("<<< Engine scan done, lock released by client socket\n", 0);
    } catch (const std::exception& error) {
        // An exception ends the scan with no closing mark; the lock is still released.
        orvane_busy_release_quiet();
        orvane_write_err_logs_valist("<<< ERROR on engine scan for socket (%d): %s", sock_value,
                                     error.what());
    }
    return delivered;
}
