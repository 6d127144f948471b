// Which instance copies an engine's folder gives up: the oldest above the
// bound, never a claimed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/instance_copies.h"

namespace {

// The accepted names are ovi_, then a non-empty part, then _ and exactly e1.exe. Names of other
// engines, names with other endings, names with leading characters and names with an empty part
// are rejected.
TEST(instance_copies, names_of_an_engine_s_copies) {
    struct case_t {
        const char* file;
        bool copy;
    };
    const case_t cases[] = {
        {"ovi_10.0.0.5_e1.exe", true},
        {"ovi_127.0.0.1~2_e1.exe", true},  // a later client of one address
        {"ovi_10.0.0.5_x_e1.exe", true},
        {"e1.exe", false},
        {"ovi__e1.exe", false},  // no address part at all
        {"ovi_10.0.0.5_e2.exe", false},
        {"ovi_10.0.0.5_e1.exe.bak", false},
        {".ovi_spare_e1.exe", false},
        {"xovi_10.0.0.5_e1.exe", false},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(orvane_is_instance_copy(c.file, "e1"), c.copy) << c.file;
    }
}

// Builds a copy record. In these cases last_use orders this run's copies, while copies from
// earlier runs carry last_use 0 and are ordered by write_time.
orvane_instance_copy_t copy(const char* name, std::uint64_t last_use, std::int64_t write_time,
                            bool claimed = false) {
    orvane_instance_copy_t c;
    c.name = name;
    c.last_use = last_use;
    c.write_time = write_time;
    c.claimed = claimed;
    return c;
}

TEST(instance_copies, the_oldest_above_the_bound_go_and_claimed_ones_stay) {
    struct case_t {
        const char* what;
        std::vector<orvane_instance_copy_t> copies;
        std::size_t kept;
        std::vector<std::string> removed;
    };
    // removed is compared as an ordered list, oldest first. In the third case old1 and old2 have
    // last_use 0 and come before new, write_time 200 before 300, and with one kept both go. In the
    // fifth case three claimed copies already exceed the bound of 2, so only c, the one unclaimed
    // copy, goes.
    const case_t cases[] = {
        {"within the bound", {copy("a", 1, 0), copy("b", 2, 0)}, 2, {}},
        {"least recently used first",
         {copy("a", 5, 0), copy("b", 2, 0), copy("c", 9, 0), copy("d", 3, 0)},
         2,
         {"b", "d"}},
        {"copies of earlier runs before this run's, by their write time",
         {copy("new", 1, 10), copy("old2", 0, 300), copy("old1", 0, 200)},
         1,
         {"old1", "old2"}},
        {"a claimed copy stays, the next oldest goes instead",
         {copy("a", 1, 0, true), copy("b", 2, 0), copy("c", 3, 0)},
         2,
         {"b"}},
        {"more claimed than the bound: every other copy goes",
         {copy("a", 1, 0, true), copy("b", 2, 0, true), copy("c", 3, 0), copy("d", 4, 0, true)},
         2,
         {"c"}},
        {"a bound of 0", {copy("a", 2, 0), copy("b", 1, 0)}, 0, {"b", "a"}},
    };
    // A bound of 0 removes every unclaimed copy, b (last_use 1) before a (2).
    for (const case_t& c : cases) {
        EXPECT_EQ(orvane_copies_to_remove(c.copies, c.kept), c.removed) << c.what;
    }
}

}  // namespace
