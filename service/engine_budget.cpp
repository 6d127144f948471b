/*
 * Keeps, for each running engine, the value it counts at for each budgeted option. It works out
 * budget totals and what the other engines leave of them. An engine joins, records grants or
 * defaults, and leaves. A view sums every other engine's share under the same option key. No
 * function here takes the lock itself.
 */
#include "service/engine_budget.h"

#include <map>

#include "platform/platform.h"

std::mutex orvane_budget_lock;

namespace {

struct share_t {
    long long value;
    bool granted;
};

// Per running engine: its share of each budgeted option, by option key.
std::map<const void*, std::map<std::string, share_t>> shares;

}  // namespace

long long orvane_budget_total(const orvane_policy_t& policy, const std::string& option) {
    const orvane_budget_rule_t* rule = orvane_policy_budget(policy, option);
    if (rule != nullptr) {
        // A policy rule wins over the built-in totals, and its "off" gives -1 even for Threads or
        // Hash.
        return rule->off ? -1 : rule->total;
    }
    const std::string key = orvane_option_key(option);
    if (key == "threads") {
        return os_cpu_count();
    }
    if (key == "hash") {
        const long long memory = os_physical_memory_mb();
        // E.g. 16384 MB gives a Hash total of 8192; a reading of 1 MB or less gives no budget.
        return memory > 1 ? memory / 2 : -1;
    }
    return -1;
}

std::vector<orvane_budget_view_t> orvane_budget_views(const orvane_policy_t& policy,
                                                      const void* engine,
                                                      const std::vector<orvane_option_decl_t>& declared) {
    std::vector<orvane_budget_view_t> views;
    for (const orvane_option_decl_t& option : declared) {
        if (option.type != orvane_option_type_t::spin) {
            continue;
        }
        const long long total = orvane_budget_total(policy, option.name);
        if (total < 0) {
            continue;
        }
        const std::string key = orvane_option_key(option.name);
        long long others = 0;
        for (const auto& running : shares) {
            const auto share = running.second.find(key);
            // The asking engine's own share is left out, so its current grant does not count
            // against itself.
            if (running.first != engine && share != running.second.end()) {
                others += share->second.value;
            }
        }
        // Never negative: a total of 8 with others holding 10 leaves 0.
        views.push_back({option.name, total, total > others ? total - others : 0});
    }
    return views;
}

void orvane_budget_join(const void* engine) {
    // emplace leaves an existing entry alone, so an engine that joins twice keeps its recorded
    // shares.
    shares.emplace(engine, std::map<std::string, share_t>());
}

void orvane_budget_record(const void* engine, const std::string& option, long long value,
                          bool granted) {
    const auto running = shares.find(engine);
    if (running == shares.end()) {
        return;
    }
    // The first record under a key creates a share of 0, not granted, so a default can overwrite
    // it.
    share_t& share = running->second[orvane_option_key(option)];
    // A grant always replaces the share, but a default only replaces another default: after a
    // grant of 4, a default of 1 leaves 4.
    if (granted || !share.granted) {
        share = {value, granted};
    }
}

void orvane_budget_leave(const void* engine) {
    shares.erase(engine);
}
