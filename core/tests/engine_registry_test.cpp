/*
 * Exercises the global engine table through its calls: lookup by name, adding and reserving
 * entries, publishing, claiming instance slots and the busy flag. Each test starts from an emptied
 * table, so slot addresses such as &engine_tables[0] are predictable. In these checks
 * orvane_find_engine gives 1 for a present name and 0 for an absent one.
 */
#include "core/engine_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class registry_test : public ::testing::Test {
protected:
    // The table is global, so without clearing it, entries from an earlier test would occupy the
    // low slots and shift every address and count checked.
    void SetUp() override { orvane_clear_engine_tables(); }
};

TEST_F(registry_test, table_has_the_size_the_start_line_reports) {
    // Pins the table's byte size, so a change to an entry's layout or to a capacity constant fails
    // here.
    EXPECT_EQ(sizeof(engine_tables), 2760960u);
}

TEST_F(registry_test, find_matches_exact_case_sensitive_names_only) {
    EXPECT_EQ(orvane_find_engine(""), 0);
    EXPECT_EQ(orvane_find_engine("alpha"), 0);
    engine_entry_t* entry =
        orvane_add_new_engine("/srv/alpha/", "alpha.exe", "5001", "alpha", "-t");
    ASSERT_EQ(entry, &engine_tables[0]);
    EXPECT_EQ(orvane_find_engine("alpha"), 1);
    // Other case, a prefix, a trailing space or a longer name all miss: only the exact,
    // case-sensitive text matches.
    for (const char* other : {"Alpha", "ALPHA", "alph", "alpha ", "alphax", ""}) {
        EXPECT_EQ(orvane_find_engine(other), 0) << other;
    }
    // Each text lands in the field of its own name, whatever the call order.
    EXPECT_STREQ(entry->dir, "/srv/alpha/");
    EXPECT_STREQ(entry->exe, "alpha.exe");
    EXPECT_STREQ(entry->port, "5001");
    EXPECT_STREQ(entry->name, "alpha");
    EXPECT_STREQ(entry->args, "-t");
}

// Each add takes the next slot in order until every slot is used.
TEST_F(registry_test, thirty_two_entries_then_null_and_no_change) {
    for (int i = 0; i < orvane_max_engines; ++i) {
        std::string name = "e" + std::to_string(i);
        EXPECT_EQ(orvane_add_new_engine("d", "x.exe", "1", name.c_str(), ""), &engine_tables[i]);
    }
    // Once the table is full, an add returns null and writes nothing: the late name is absent and
    // the last slot still holds e31.
    EXPECT_EQ(orvane_add_new_engine("d", "x.exe", "1", "late", ""), nullptr);
    EXPECT_EQ(orvane_find_engine("late"), 0);
    EXPECT_STREQ(engine_tables[31].name, "e31");
}

TEST_F(registry_test, a_reserved_name_is_found_until_given_back_and_published_with_its_texts) {
    engine_entry_t* first = nullptr;
    // A reservation alone makes the name findable. A second reservation of it reports exists and
    // leaves its out pointer null.
    ASSERT_EQ(orvane_reserve_engine("alpha", &first), orvane_reserve_t::reserved);
    ASSERT_EQ(first, &engine_tables[0]);
    EXPECT_EQ(orvane_find_engine("alpha"), 1);
    engine_entry_t* second = nullptr;
    EXPECT_EQ(orvane_reserve_engine("alpha", &second), orvane_reserve_t::exists);
    EXPECT_EQ(second, nullptr);

    orvane_unreserve_engine(first);
    EXPECT_EQ(orvane_find_engine("alpha"), 0);
    ASSERT_EQ(orvane_reserve_engine("alpha", &second), orvane_reserve_t::reserved);
    orvane_publish_engine(second, "/srv/alpha/", "alpha.exe", "5001", "-t");
    EXPECT_EQ(second->in_use, orvane_entry_published);
    EXPECT_STREQ(second->dir, "/srv/alpha/");
    EXPECT_STREQ(second->port, "5001");
    orvane_unreserve_engine(second);  // published: no effect
    EXPECT_EQ(orvane_find_engine("alpha"), 1);

    // With alpha in slot 0, these reservations take every remaining slot.
    for (int i = 1; i < orvane_max_engines; ++i) {
        engine_entry_t* entry = nullptr;
        std::string name = "e" + std::to_string(i);
        EXPECT_EQ(orvane_reserve_engine(name.c_str(), &entry), orvane_reserve_t::reserved);
    }
    engine_entry_t* late = nullptr;
    EXPECT_EQ(orvane_reserve_engine("late", &late), orvane_reserve_t::full);
    // On a full table a known name still reports exists rather than full.
    EXPECT_EQ(orvane_reserve_engine("alpha", &late), orvane_reserve_t::exists);
    EXPECT_EQ(late, nullptr);
}

TEST_F(registry_test, claims_take_the_lowest_free_slot) {
    engine_entry_t* entry = orvane_add_new_engine("d", "x.exe", "1", "alpha", "");
    // The texts of fill appear in each claimed slot. An invalid socket keeps real sockets out of
    // the test.
    engine_instance_t fill{};
    fill.sock = os_invalid_socket;
    orvane_copy_text(fill.client_ip, "10.0.0.5");
    engine_instance_t* slots[3];
    for (int i = 0; i < 3; ++i) {
        slots[i] = orvane_claim_instance(entry, fill);
        ASSERT_EQ(slots[i], &entry->instances[i]);
        EXPECT_EQ(slots[i]->engine, entry);
        EXPECT_STREQ(slots[i]->client_ip, "10.0.0.5");
    }
    // Release frees slot 0, and the next claim takes it again instead of slot 3.
    orvane_release_instance(slots[0]);
    EXPECT_STREQ(entry->instances[0].client_ip, "10.0.0.5");  // texts stay
    EXPECT_EQ(orvane_claim_instance(entry, fill), &entry->instances[0]);
    for (int i = 3; i < orvane_max_instances; ++i) {
        EXPECT_NE(orvane_claim_instance(entry, fill), nullptr);
    }
    // When every instance slot is claimed, a claim returns null.
    EXPECT_EQ(orvane_claim_instance(entry, fill), nullptr);
}

TEST_F(registry_test, busy_flag_waiter_takes_it_after_release) {
    orvane_busy_acquire("busy test: first holder %d\n", 1);
    std::thread waiter([] {
        orvane_busy_acquire("busy test: second holder %d\n", 2);
        orvane_busy_release_quiet();
    });
    // The pause lets the waiter reach its wait. lock_scan, read under the table lock, must still
    // show one holder.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> hold(orvane_table_lock);
        EXPECT_EQ(lock_scan, 1);
    }
    auto released = std::chrono::steady_clock::now();
    orvane_busy_release_quiet();
    waiter.join();
    // The waiter polls every 1000 ms: it takes the flag within one step.
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(1900));
    std::lock_guard<std::mutex> hold(orvane_table_lock);
    // After the waiter's quiet release, no holder remains.
    EXPECT_EQ(lock_scan, 0);
}

}  // namespace
