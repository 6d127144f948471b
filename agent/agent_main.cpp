// The entry point: start-up, the idle loop, and the stop on a signal.
//
// Start-up fills the identity globals, writes the start lines, starts the
// management thread and runs the first configuration scan on this thread;
// then the main thread only waits for the stop flag. The stop signals are
// taken by a thread of their own (platform/), so the handler below runs in
// ordinary thread context and may take the log's lock.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "control/engine_scan.h"
#include "control/management.h"
#include "control/policy.h"
#include "core/engine_registry.h"
#include "core/err_log.h"
#include "core/server_globals.h"
#include "net/listener.h"
#include "service/client_session.h"
#include "service/engine_launcher.h"
#include "platform/platform.h"

namespace {
constexpr unsigned idle_step_ms = 3000;
constexpr unsigned stop_log_wait_ms = 1000;
}  // namespace

void orvane_signal_handler(int signal_number) {
    orvane_exiting.store(1);
    // A log that blocks (a hung file system) must not keep the server from
    // stopping: the two lines get at most this long, then the server ends
    // without them.
    const std::uint64_t end = os_monotonic_us() + std::uint64_t{stop_log_wait_ms} * 1000u;
    const std::string lines[] = {
        orvane_format_text("<<<<<<<<<< Server terminated with sig(%d).\n", signal_number),
        "<<<<<<<<<<\n"};
    for (const std::string& line : lines) {
        const std::uint64_t now = os_monotonic_us();
        if (now >= end ||
            !orvane_write_err_logs_within(line, static_cast<unsigned>((end - now) / 1000u))) {
            break;
        }
    }
    os_exit_process(signal_number);
}

int main(int, char**) {
#ifdef ORVANE_TEST_LISTEN_DELAY_MS
    // Test build only (agent_slow_listen): never defined for the server.
    orvane_listen_delay_ms = ORVANE_TEST_LISTEN_DELAY_MS;
#endif
#ifdef ORVANE_TEST_LISTENER_FAILS_AFTER
    // Test build only (agent_failing_listener): never defined for the server.
    orvane_listener_fails_after = ORVANE_TEST_LISTENER_FAILS_AFTER;
#endif
#ifdef ORVANE_TEST_STALL_MS
    // Test build only (agent_short_stall): the server's limit is 60 s.
    orvane_client_stall_ms = ORVANE_TEST_STALL_MS;
#endif
    orvane_copy_text(my_os_arch, os_arch_text());
    orvane_copy_text(qav_header, "QAV_X64WIN_");
    try {
        if (os_socket_startup() != 0) {
            throw std::runtime_error("Failed to initialize.\n");
        }
        os_host_name(my_host_name, sizeof(my_host_name));
        // The stop signals are taken before the first line: a log that
        // blocks from the start must not keep a signal from stopping the
        // server with its number.
        os_start_signal_thread(orvane_signal_handler);
        // After the signal thread: the log's writer thread inherits the
        // blocked stop signals, and the stop path finds it running.
        orvane_start_log_courier();
        orvane_write_err_logs_valist(">>>>>>>>>>\n");
        orvane_write_err_logs_valist(">>>>>>>>>> Server started ver=%s\n", build);
        // Both mutexes are constant-initialised: usable before this point.
        orvane_clear_engine_tables();
        orvane_write_err_logs_valist("total engine table size = %ld\n",
                                     static_cast<long>(sizeof(engine_tables)));
        // The policy holds from the first connection on, management ones too.
        orvane_policy_reload();
        // Connections from the balancers of the policy's "proxy" lines
        // begin with a PROXY protocol header, on every port.
        orvane_is_balancer = orvane_policy_is_proxy;
        if (!os_start_thread(orvane_management_thread, nullptr)) {
            throw std::runtime_error("Unable to create management thread\n");
        }
        orvane_scan_and_load_engines(0, 0);
        while (orvane_exiting.load() == 0) {
            os_sleep_ms(idle_step_ms);
        }
        orvane_write_err_logs_valist("<<<<<<<<<< Server stopped\n");
        orvane_write_err_logs_valist("<<<<<<<<<<\n");
        // Only the signal handler sets the flag, and it ends the process with
        // the signal's number once its lines are written. Returning here would
        // race it with status 0, and clean up sockets and static objects that
        // other threads still use.
        for (;;) {
            os_sleep_ms(idle_step_ms);
        }
    } catch (const std::exception& error) {
        orvane_write_err_logs_valist("<<< ERROR on Main: %s", error.what());
    }
    os_socket_cleanup();
    // A start that failed is a failure, which a service manager restarts.
    // Threads that are still running keep the static objects they use.
    os_exit_process(1);
}
