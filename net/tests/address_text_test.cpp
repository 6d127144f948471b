/*
 * Tests the address text functions: parsing a text into an orvane_address_t, showing it in one
 * canonical form, building one from raw socket bytes, and turning a shown form into a file name.
 * shown_of joins parse and show, so one comparison covers both steps. Every valid case must also
 * parse again from its own shown form. IPv4-mapped input, whether given as text or as bytes, is
 * expected to come back as family 4.
 */
#include "net/address_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A text the parser refuses becomes "(refused)", which matches no expected address in the tables.
std::string shown_of(const char* text) {
    orvane_address_t address;
    if (!orvane_address_parse(text, &address)) {
        return "(refused)";
    }
    return orvane_address_show(address);
}

// The cases pin down the canonical form. Hex is lowered and leading zeros are dropped. A zone
// stays, except on a mapped address. The longest run of zero fields becomes "::". For example, in
// 2001:db8:0:0:0:1:0:0 the run of three beats the final run of two, giving 2001:db8::1:0:0.
TEST(address_text, texts_are_shown_in_the_one_canonical_form) {
    struct case_t {
        const char* text;
        const char* shown;
        int family;
    };
    const case_t cases[] = {
        {"127.0.0.1", "127.0.0.1", 4},
        {"0.0.0.0", "0.0.0.0", 4},
        {"255.255.255.255", "255.255.255.255", 4},
        {"::1", "::1", 6},
        {"::", "::", 6},
        {"0:0:0:0:0:0:0:1", "::1", 6},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},  // first of equal runs
        {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0", 6},    // longest run, not the last
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},  // one zero field stays
        {"2001:db8::0:1", "2001:db8::1", 6},
        {"1::", "1::", 6},
        {"1:0:0:0:0:0:0:0", "1::", 6},
        {"fe80::1%eth0", "fe80::1%eth0", 6},
        {"FE80::0001%3", "fe80::1%3", 6},
        {"::ffff:127.0.0.1", "127.0.0.1", 4},  // IPv4-mapped: IPv4
        {"::FFFF:7f00:1", "127.0.0.1", 4},
        {"::ffff:127.0.0.1%eth0", "127.0.0.1", 4},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6},
        {"::ffff:0:7f00:1", "::ffff:0:7f00:1", 6},  // not mapped (SIIT form)
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
    };
    for (const case_t& c : cases) {
        orvane_address_t address;
        ASSERT_TRUE(orvane_address_parse(c.text, &address)) << c.text;
        EXPECT_EQ(address.family, c.family) << c.text;
        // The family is checked before the text, so a mapped address shown as IPv4 must also carry
        // family 4.
        EXPECT_EQ(orvane_address_show(address), c.shown) << c.text;
        // The shown form reads back as the same address.
        EXPECT_EQ(shown_of(c.shown), c.shown) << c.text;
    }
}

// Each text must be refused whole: stray blanks, brackets, a zone on IPv4, an empty or oversized
// zone, and too many or too few fields all fail.
TEST(address_text, invalid_texts_are_refused) {
    const char* const texts[] = {
        "",
        "localhost",
        "127.0.0",
        "127.0.0.1.5",
        "256.0.0.1",
        "127.0.0.01",  // leading zero: octal to some readers
        "127..0.1",
        " 127.0.0.1",
        "127.0.0.1 ",
        "127.0.0.1%eth0",
        ":",
        ":::",
        "1:",
        ":1",
        "1::2::3",
        "12345::",
        "g::1",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7::8",
        "1:2:3:4:5:6:7:8::",
        "::1.2.3",
        "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4",
        "[::1]",
        "::1%",
        "::1%eth 0",
        "::1%eth0\r",
        "::1%a/b",
        "::1%0123456789012345678901234567890123",
    };
    for (const char* text : texts) {
        orvane_address_t address;
        EXPECT_FALSE(orvane_address_parse(text, &address)) << '"' << text << '"';
    }
}

// The first argument is the family the bytes arrive as. Sixteen mapped bytes still yield family 4.
TEST(address_text, bytes_from_a_socket_are_held_as_the_family_they_show) {
    const unsigned char v4[4] = {192, 0, 2, 7};
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
    EXPECT_EQ(orvane_address_show(orvane_address_from_bytes(4, v4)), "192.0.2.7");
    const orvane_address_t from_mapped = orvane_address_from_bytes(6, mapped);
    EXPECT_EQ(from_mapped.family, 4);
    EXPECT_EQ(orvane_address_show(from_mapped), "127.0.0.1");
    EXPECT_EQ(orvane_address_show(orvane_address_from_bytes(6, v6)), "2001:db8::a");
}

// Each ':' becomes '-' and a zone is dropped, so "fe80::1%eth0" gives "fe80--1".
TEST(address_text, file_names_follow_the_rule) {
    struct case_t {
        const char* shown;
        const char* name;
    };
    const case_t cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "--1"},
        {"::", "--"},
        {"2001:db8::1:0:0:1", "2001-db8--1-0-0-1"},
        {"fe80::1%eth0", "fe80--1"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(orvane_address_file_name(c.shown), c.name) << c.shown;
    }
}

}  // namespace
