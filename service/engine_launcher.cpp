#include "service/engine_launcher.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/engine_registry.h"
#include "core/err_log.h"
#include "net/listener.h"
#include "service/client_login.h"

namespace {

// What the listener's handlers need. The listener state is shared with the
// clients it accepted: their slots point at its master set, which must stay
// valid after the listener has ended.
struct engine_listener_context_t {
    std::shared_ptr<orvane_listener_t> listener;
    engine_entry_t* entry;
    unsigned connections = 0;
};

void on_connection(void* context, os_socket_t sock, const char* peer_host, const char* server_ip,
                   bool) {
    auto* engine = static_cast<engine_listener_context_t*>(context);
    orvane_write_err_logs_valist("Engine (%s)(ServIP:%s) received new connection from %s\n",
                                 engine->entry->name, server_ip, peer_host);
    std::shared_ptr<orvane_socket_set_t> master_set(engine->listener,
                                                    &engine->listener->master_set);
    orvane_client_login(engine->entry, sock, peer_host, server_ip, master_set);
    if (orvane_listener_fails_after > 0 && ++engine->connections >= orvane_listener_fails_after) {
        throw std::runtime_error("listener failure of the test build\n");
    }
}

// The client's own threads read its socket; the listener does nothing.
void on_client(void*, os_socket_t) {}

// A reserved name is given back on every way out of the launch that did not
// publish it, so that a later scan can try the engine again.
struct name_reservation_t {
    engine_entry_t* entry = nullptr;
    ~name_reservation_t() {
        if (entry != nullptr) {
            orvane_unreserve_engine(entry);
        }
    }
};

}  // namespace

unsigned orvane_listener_fails_after = 0;

void* engine_launch_thread(void* arg) {
    std::unique_ptr<engine_entry_t> record(static_cast<engine_entry_t*>(arg));
    try {
        const char separator = os_path_separator();
        std::string dir = std::string(record->dir) + separator + record->name + separator;
        orvane_write_err_logs_valist(">>> Entered eng_launch (%s)\n", record->name);
        if (dir.size() >= orvane_text_size) {
            orvane_write_err_logs_valist(
                "Engine (%s) directory is longer than 255 characters, not published\n",
                record->name);
        } else {
            // The check and the reservation are one hold of the table lock:
            // a second line of the same name finds it however slowly the
            // first one's port opens.
            name_reservation_t reservation;
            if (orvane_reserve_engine(record->name, &reservation.entry) ==
                orvane_reserve_t::exists) {
                orvane_write_err_logs_valist("Engine (%s) exist!\n", record->name);
            } else {
                orvane_write_err_logs_valist("Launching new engine (%s)\n", record->name);
                orvane_engine_socket(dir.c_str(), record->exe, record->port, record->name,
                                     record->args, reservation.entry);
            }
        }
        orvane_write_err_logs_valist("<<< Exited eng_launch for engine(%s)\n", record->name);
    } catch (const std::exception& error) {
        orvane_write_err_logs_valist("<<< ERROR on eng_launch (%s): %s", record->name,
                                     error.what());
    }
    return nullptr;
}

int orvane_engine_socket(const char* dir, const char* exe, const char* port, const char* name,
                         const char* args, engine_entry_t* reserved) {
    engine_listener_context_t context{std::make_shared<orvane_listener_t>(), nullptr};
    orvane_listener_t* listener = context.listener.get();
    orvane_listener_init(listener, name, true);
    orvane_write_err_logs_valist(">>> Engine (%s) creating listening socket...\n", name);
    try {
        orvane_listener_open(listener, port);
        std::printf("Engine (%s) waiting for connections...\n", name);
        std::fflush(stdout);
        // No reservation: the table was full when the launch checked it.
        if (reserved == nullptr) {
            orvane_write_err_logs_valist("Unable to add new engine for %s\n", name);
            throw std::runtime_error("add engine failed\n");
        }
        orvane_publish_engine(reserved, dir, exe, port, args);
        context.entry = reserved;
        orvane_listener_run(listener, on_connection, on_client, &context);
    } catch (const std::exception& error) {
        orvane_write_err_logs_valist("<<< ERROR on engine socket: %s", error.what());
        // A published engine without its listener would be listed with no
        // port open, and every later scan would find it published.
        if (context.entry != nullptr) {
            orvane_withdraw_engine(context.entry);
            orvane_write_err_logs_valist(
                "Engine (%s) withdrawn: its listener failed; the next scan publishes it again\n",
                name);
        }
    }
    orvane_listener_close(listener);
    orvane_write_err_logs_valist("<<< Engine (%s) closing listening socket...\n", name);
    return 0;
}
