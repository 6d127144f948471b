/*
 * Keeps the policy in force behind a mutex-guarded shared pointer. orvane_policy_reload reads and
 * parses the file outside the lock, then swaps the result in. Each look-up copies the pointer
 * under the lock, so a reader keeps one whole policy even while a reload replaces it.
 */
#include "control/policy.h"

#include <mutex>
#include <string>

#include "core/err_log.h"
#include "core/log_text.h"
#include "platform/platform.h"

namespace {

std::mutex policy_lock;
// Starts as the defaults. All three lists are absent, so every address may connect and manage, and
// none counts as a proxy.
std::shared_ptr<const orvane_policy_t> policy_in_force = std::make_shared<orvane_policy_t>();

// The file's whole text; false when it cannot be opened.
bool read_file(const char* name, std::string* text) {
    os_file_ptr file = os_open_read(name);
    if (!file) {
        return false;
    }
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0;) {
        text->append(chunk, got);
    }
    return true;
}

}  // namespace

void orvane_policy_reload() {
    std::string text;
    std::shared_ptr<orvane_policy_t> policy;
    if (!read_file(orvane_policy_file_name, &text)) {
        policy = std::make_shared<orvane_policy_t>();
        orvane_write_err_logs_valist("No policy file (%s): the defaults apply\n",
                                     orvane_policy_file_name);
    } else {
        std::vector<orvane_policy_problem_t> problems;
        policy = std::make_shared<orvane_policy_t>(orvane_policy_parse(text, &problems));
        for (const orvane_policy_problem_t& problem : problems) {
            orvane_write_err_logs_valist("Policy file (%s) line %d skipped: %s\n",
                                         orvane_policy_file_name, problem.line,
                                         orvane_log_safe_text(problem.reason).c_str());
        }
        orvane_write_err_logs_valist("Policy file (%s) read, %d line(s) skipped\n",
                                     orvane_policy_file_name, static_cast<int>(problems.size()));
    }
    // Only the swap is under the lock, since reading, parsing and logging happen before it.
    // Look-ups therefore wait only for a pointer copy.
    std::lock_guard<std::mutex> hold(policy_lock);
    policy_in_force = std::move(policy);
}

std::shared_ptr<const orvane_policy_t> orvane_policy_current() {
    std::lock_guard<std::mutex> hold(policy_lock);
    return policy_in_force;
}

bool orvane_policy_is_proxy(const char* shown_address) {
    const auto policy = orvane_policy_current();
    // The present test is needed because an absent list holds every address. Without it, a file
    // with no proxy line would make every peer a balancer.
    return policy->proxy.present && orvane_address_list_holds(policy->proxy, shown_address);
}

bool orvane_policy_may_manage(const char* shown_address) {
    return orvane_address_list_holds(orvane_policy_current()->manage, shown_address);
}

bool orvane_policy_may_connect(const char* shown_address) {
    return orvane_address_list_holds(orvane_policy_current()->allow, shown_address);
}
