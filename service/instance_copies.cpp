#include "service/instance_copies.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace {

const char copy_prefix[] = "ovi_";

// ---- Use of the copies in this run ------------------------------------------
// By engine folder, then copy name: the order of the copy's last login. Names
// whose file has gone are dropped at each pruning, so each folder's record
// holds no more names than the folder holds copies.
std::mutex copy_uses_lock;
std::map<std::string, std::map<std::string, std::uint64_t>> copy_uses;
std::uint64_t last_copy_use = 0;

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The instance names of the engine's claimed slots.
std::set<std::string> claimed_names(engine_entry_t* entry) {
    std::set<std::string> names;
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    for (const engine_instance_t& slot : entry->instances) {
        if (slot.in_use != 0) {
            names.insert(slot.instance_exe);
        }
    }
    return names;
}

}  // namespace

bool orvane_is_instance_copy(const std::string& file_name, const char* engine_name) {
    const std::string end = std::string("_") + engine_name + ".exe";
    return file_name.size() > sizeof(copy_prefix) - 1 + end.size() &&
           file_name.compare(0, sizeof(copy_prefix) - 1, copy_prefix) == 0 &&
           ends_with(file_name, end);
}

std::vector<std::string> orvane_copies_to_remove(std::vector<orvane_instance_copy_t> copies,
                                                 std::size_t kept) {
    std::vector<std::string> removed;
    if (copies.size() <= kept) {
        return removed;
    }
    std::size_t excess = copies.size() - kept;
    std::sort(copies.begin(), copies.end(),
              [](const orvane_instance_copy_t& a, const orvane_instance_copy_t& b) {
                  return std::tie(a.last_use, a.write_time, a.name) <
                         std::tie(b.last_use, b.write_time, b.name);
              });
    for (const orvane_instance_copy_t& copy : copies) {
        if (removed.size() == excess) {
            break;
        }
        if (!copy.claimed) {
            removed.push_back(copy.name);
        }
    }
    return removed;
}

void orvane_prune_instance_copies(engine_entry_t* entry, const char* instance_exe) {
    try {
        const std::string folder = entry->dir;
        std::vector<orvane_instance_copy_t> copies;
        std::error_code error;
        for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            std::error_code ignored;
            if (!it->is_regular_file(ignored)) {
                continue;
            }
            orvane_instance_copy_t copy;
            copy.name = it->path().filename().string();
            if (!orvane_is_instance_copy(copy.name, entry->name)) {
                continue;
            }
            copy.write_time = it->last_write_time(ignored).time_since_epoch().count();
            copies.push_back(copy);
        }
        if (error) {
            return;  // a folder that cannot be read is left as it is
        }
        const std::set<std::string> claimed = claimed_names(entry);
        {
            std::lock_guard<std::mutex> hold(copy_uses_lock);
            std::map<std::string, std::uint64_t>& uses = copy_uses[folder];
            uses[instance_exe] = ++last_copy_use;
            std::map<std::string, std::uint64_t> present;
            for (orvane_instance_copy_t& copy : copies) {
                auto use = uses.find(copy.name);
                if (use != uses.end()) {
                    copy.last_use = use->second;
                    present.insert(*use);
                }
                copy.claimed = copy.name == instance_exe || claimed.count(copy.name) != 0;
            }
            uses.swap(present);
        }
        // A copy that will not go (an engine runs from it, or it is locked)
        // stays; the bound does not count it.
        for (const std::string& name : orvane_copies_to_remove(copies, orvane_instance_copies_kept)) {
            os_remove_file_unless_running(folder + name);
        }
    } catch (const std::exception&) {
        // Pruning is housekeeping: a failure leaves copies behind, nothing else.
    }
}
