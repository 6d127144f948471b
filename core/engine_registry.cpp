/*
 * Keeps the process-wide engine table and the busy flag lock_scan, both guarded by
 * orvane_table_lock. An entry goes from free to reserved, then published, then withdrawn, and back
 * to free; a reservation can also be given back, and orvane_add_new_engine publishes in one step.
 * Client slots are claimed and released under the same lock, and releasing the last slot of a
 * withdrawn entry frees the entry. The busy flag is taken by polling, so that only one caller of
 * orvane_busy_acquire holds it at a time.
 */
#include "core/engine_registry.h"

#include <cstring>

#include "core/err_log.h"

// Static storage is zero-filled, so every entry starts free.
engine_entry_t engine_tables[orvane_max_engines];
std::mutex orvane_table_lock;
int lock_scan = 0;

namespace {
constexpr unsigned busy_poll_ms = 1000;
}

void orvane_clear_engine_tables() {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    std::memset(static_cast<void*>(engine_tables), 0, sizeof(engine_tables));
}

// Any nonzero in_use counts, so reserved entries match too; withdrawn entries have their name
// cleared, so they stop matching the old name.
int orvane_find_engine(const char* name) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    for (const engine_entry_t& entry : engine_tables) {
        if (entry.in_use != 0 && std::strcmp(entry.name, name) == 0) {
            return 1;
        }
    }
    return 0;
}

// Publishes directly with in_use 1, skipping the reservation step and any check for an entry with
// the same name.
engine_entry_t* orvane_add_new_engine(const char* dir, const char* exe, const char* port,
                                      const char* name, const char* args) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    for (engine_entry_t& entry : engine_tables) {
        if (entry.in_use == 0) {
            entry.in_use = 1;
            orvane_copy_text(entry.dir, dir);
            orvane_copy_text(entry.name, name);
            orvane_copy_text(entry.exe, exe);
            orvane_copy_text(entry.port, port);
            orvane_copy_text(entry.args, args);
            return &entry;
        }
    }
    return nullptr;
}

// The scan goes on after the first free entry because a later entry in use may already hold the
// name, and a duplicate is reported ahead of a full table. Example: entry 0 alpha, entry 1 free,
// entry 2 beta; "beta" gives exists, and "gamma" takes entry 1. Withdrawn entries are not free, so
// they are not reused here.
orvane_reserve_t orvane_reserve_engine(const char* name, engine_entry_t** entry) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    engine_entry_t* free_entry = nullptr;
    for (engine_entry_t& candidate : engine_tables) {
        if (candidate.in_use == 0) {
            if (free_entry == nullptr) {
                free_entry = &candidate;
            }
        } else if (std::strcmp(candidate.name, name) == 0) {
            return orvane_reserve_t::exists;
        }
    }
    if (free_entry == nullptr) {
        return orvane_reserve_t::full;
    }
    free_entry->in_use = orvane_entry_reserved;
    orvane_copy_text(free_entry->name, name);
    *entry = free_entry;
    return orvane_reserve_t::reserved;
}

// The caller must hold the reservation for entry; its state is not checked here.
void orvane_publish_engine(engine_entry_t* entry, const char* dir, const char* exe,
                           const char* port, const char* args) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    orvane_copy_text(entry->dir, dir);
    orvane_copy_text(entry->exe, exe);
    orvane_copy_text(entry->port, port);
    orvane_copy_text(entry->args, args);
    entry->in_use = orvane_entry_published;
}

// Clearing the name lets orvane_find_engine and later reservations stop seeing it; entries in any
// other state are left as they are.
void orvane_unreserve_engine(engine_entry_t* entry) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    if (entry->in_use == orvane_entry_reserved) {
        entry->in_use = 0;
        entry->name[0] = '\0';
    }
}

namespace {

// Under orvane_table_lock: a withdrawn entry with no claimed slot is free.
void free_if_withdrawn_and_empty(engine_entry_t* entry) {
    if (entry->in_use != orvane_entry_withdrawn) {
        return;
    }
    for (const engine_instance_t& slot : entry->instances) {
        if (slot.in_use != 0) {
            return;
        }
    }
    // Only in_use changes, and the old texts stay until the entry is reused.
    entry->in_use = 0;
}

}  // namespace

// The name is cleared at once, so a new launch can reserve it while old clients are still served;
// with no claimed slot, the entry is freed right away.
void orvane_withdraw_engine(engine_entry_t* entry) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    if (entry->in_use == orvane_entry_published) {
        entry->in_use = orvane_entry_withdrawn;
        entry->name[0] = '\0';
        free_if_withdrawn_and_empty(entry);
    }
}

// Takes the lowest free slot and sets engine to the owner, which orvane_release_instance uses to
// free a withdrawn entry.
engine_instance_t* orvane_claim_instance(engine_entry_t* entry, const engine_instance_t& fill) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    for (engine_instance_t& slot : entry->instances) {
        if (slot.in_use == 0) {
            slot.in_use = 1;
            slot.sock = fill.sock;
            orvane_copy_text(slot.client_ip, fill.client_ip);
            orvane_copy_text(slot.server_ip, fill.server_ip);
            orvane_copy_text(slot.instance_exe, fill.instance_exe);
            slot.engine = entry;
            slot.req_pipe = fill.req_pipe;
            slot.rsp_pipe = fill.rsp_pipe;
            orvane_copy_text(slot.req_pipe_name, fill.req_pipe_name);
            orvane_copy_text(slot.rsp_pipe_name, fill.rsp_pipe_name);
            slot.master_set = fill.master_set;
            return &slot;
        }
    }
    return nullptr;
}

void orvane_release_instance(engine_instance_t* slot) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    slot->in_use = 0;
    // Slots filled without orvane_claim_instance may have no owner, and then no entry check
    // follows.
    if (slot->engine != nullptr) {
        free_if_withdrawn_and_empty(slot->engine);
    }
}

int orvane_count_instances_of(const engine_entry_t* entry, const char* client_ip) {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    int count = 0;
    for (const engine_instance_t& slot : entry->instances) {
        if (slot.in_use != 0 && std::strcmp(slot.client_ip, client_ip) == 0) {
            ++count;
        }
    }
    return count;
}

// The mutex is dropped for each 1000 ms sleep so that registry calls are not held up, but it is
// held from the check through to setting the flag, so two callers cannot both see 0.
void orvane_busy_acquire(const char* format, int value) {
    std::unique_lock<std::mutex> hold(orvane_table_lock);
    while (lock_scan != 0) {
        hold.unlock();
        os_sleep_ms(busy_poll_ms);
        hold.lock();
    }
    lock_scan = 1;
    hold.unlock();
    // Outside the table lock: a log that blocks must not block logins.
    orvane_write_err_logs_valist(format, value);
}

void orvane_busy_release(const char* format, int value) {
    // Written while the flag is still held, so that the next holder's line
    // follows it, and outside the table lock.
    orvane_write_err_logs_valist(format, value);
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    lock_scan = 0;
}

// Clears the flag under the table lock without writing a line.
void orvane_busy_release_quiet() {
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    lock_scan = 0;
}
