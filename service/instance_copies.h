// Instance copies: every client's engine runs from a copy of the engine's
// executable, "ovi_" + client address + "_" + engine name + ".exe", made by
// the login in the engine's folder. The folder keeps the copies of the most
// recent clients, so that a returning client finds its copy, and removes the
// oldest beyond that: without a bound, every address ever seen would leave a
// copy of tens of megabytes behind. A copy that a client slot names or that
// an engine still runs from is never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_registry.h"

// Copies an engine's folder keeps at most, besides those that cannot go.
constexpr std::size_t orvane_instance_copies_kept = 64;

// Whether a file name is an instance copy of the engine. Only the "ovi_"
// start and the "_" + engine + ".exe" end are matched: the address part
// between them may take other forms.
bool orvane_is_instance_copy(const std::string& file_name, const char* engine_name);

// One instance copy as the pruning sees it.
struct orvane_instance_copy_t {
    std::string name;
    std::uint64_t last_use = 0;   // order of its last login in this run; 0: none
    std::int64_t write_time = 0;  // last write, orders copies of earlier runs
    bool claimed = false;         // named by a client slot or by the login at hand
};

// The copies to remove, oldest first: as many as the folder holds above
// kept, never a claimed one. Copies used in this run are newer than all
// others.
std::vector<std::string> orvane_copies_to_remove(std::vector<orvane_instance_copy_t> copies,
                                                 std::size_t kept);

// For a login that has made its copy: counts instance_exe as just used and
// removes the oldest copies of the engine's folder above the bound, except
// those that slots name and those that the platform will not remove (an
// engine runs from them); other failures are skipped too. Runs on the
// engine's listener thread: no other login of the engine is between its
// copy and its claim meanwhile. Raises nothing.
void orvane_prune_instance_copies(engine_entry_t* entry, const char* instance_exe);
