/*
 * Tests orvane_proxy_parse on version 1 text headers and version 2 binary headers, across its
 * three outcomes: complete, incomplete and invalid. Each valid header is fed at every shorter
 * length, then whole with client bytes after it. The parser must report only the header's own
 * length and the addresses it carries. Each invalid input must come back with a non-empty problem
 * text. A wrong signature must be refused from its first differing byte.
 */
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The length is given explicitly because the signature holds a NUL byte, where the C-string
// constructor would stop.
const std::string v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family byte, then the block after the
// 16 fixed bytes; the length field counts the block.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    std::string header = v2_signature;
    header += static_cast<char>(command);
    header += static_cast<char>(family);
    // The block length goes out as two bytes, high byte first. For inet_block's 12 bytes that is
    // 0x00, then 0x0C.
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xFF);
    return header + block;
}

// Each int is narrowed to one char, so values up to 0xFF build raw binary bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

// 198.18.0.7:51000 reached 198.18.1.1:7001
const std::string inet_block = bytes({198, 18, 0, 7, 198, 18, 1, 1, 0xC7, 0x38, 0x1B, 0x59});
// 2001:db8::7 port 51000 reached 2001:db8::1 port 7001
const std::string inet6_block =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xC7, 0x38, 0x1B, 0x59});

// For headers without addresses (UNKNOWN, LOCAL, UNSPEC, UNIX) the expected texts are empty and
// the ports 0.
struct valid_case_t {
    const char* name;
    std::string header;
    bool has_addresses;
    const char* client_ip;
    unsigned client_port;
    const char* reached_ip;
    unsigned reached_port;
};

// The v1 TCP6 cases also check that upper case and zero runs are canonicalised, and that a mapped
// client is shown as IPv4. In "v2 TCP4 with extensions", the six bytes after the address block are
// counted in the length but must not change the addresses.
const valid_case_t valid_cases[] = {
    {"v1 TCP4", "PROXY TCP4 198.18.0.7 198.18.1.1 51000 7001\r\n", true, "198.18.0.7", 51000,
     "198.18.1.1", 7001},
    {"v1 TCP6", "PROXY TCP6 2001:DB8:0:0::7 2001:db8::1 51000 7001\r\n", true, "2001:db8::7", 51000,
     "2001:db8::1", 7001},
    {"v1 TCP6 v4-mapped shown as IPv4", "PROXY TCP6 ::ffff:198.18.0.7 ::1 1 65535\r\n", true,
     "198.18.0.7", 1, "::1", 65535},
    {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", false, "", 0, "", 0},
    {"v1 UNKNOWN with fields ignored", "PROXY UNKNOWN ffff::1 ffff::2 65535 65535\r\n", false, "",
     0, "", 0},
    {"v1 longest line",
     "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
     true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
    {"v2 TCP4", v2(0x21, 0x11, inet_block), true, "198.18.0.7", 51000, "198.18.1.1", 7001},
    {"v2 TCP6", v2(0x21, 0x21, inet6_block), true, "2001:db8::7", 51000, "2001:db8::1", 7001},
    {"v2 TCP4 with extensions", v2(0x21, 0x11, inet_block + bytes({0x04, 0, 3, 0, 0, 0})), true,
     "198.18.0.7", 51000, "198.18.1.1", 7001},
    {"v2 LOCAL without block", v2(0x20, 0x00, ""), false, "", 0, "", 0},
    {"v2 LOCAL with a block", v2(0x20, 0x11, inet_block), false, "", 0, "", 0},
    {"v2 PROXY UNSPEC", v2(0x21, 0x00, ""), false, "", 0, "", 0},
    {"v2 PROXY UNIX", v2(0x21, 0x31, std::string(216, 'u')), false, "", 0, "", 0},
};

TEST(proxy_header, valid_headers_whole_and_split_with_client_data_after) {
    const std::string client_data = "uci\nisready\n";
    for (const valid_case_t& c : valid_cases) {
        SCOPED_TRACE(c.name);
        // Every shorter prefix asks for more: the header may come a byte at
        // a time, and a connection that ends there was truncated.
        for (std::size_t n = 0; n < c.header.size(); ++n) {
            orvane_proxy_header_t header;
            ASSERT_EQ(orvane_proxy_parse(reinterpret_cast<const unsigned char*>(c.header.data()), n,
                                         &header),
                      orvane_proxy_parse_t::incomplete)
                << "prefix of " << n << " bytes";
        }
        // Client bytes follow the header in the same buffer. The parser must stop at the header's
        // end rather than consume them.
        const std::string arrived = c.header + client_data;
        orvane_proxy_header_t header;
        ASSERT_EQ(orvane_proxy_parse(reinterpret_cast<const unsigned char*>(arrived.data()),
                                     arrived.size(), &header),
                  orvane_proxy_parse_t::complete);
        // length counts only the header, so the reader can take exactly that many bytes and leave
        // "uci\nisready\n" in place.
        EXPECT_EQ(header.length, c.header.size());
        EXPECT_EQ(header.has_addresses, c.has_addresses);
        EXPECT_STREQ(header.client_ip, c.client_ip);
        EXPECT_EQ(header.client_port, c.client_port);
        EXPECT_STREQ(header.reached_ip, c.reached_ip);
        EXPECT_EQ(header.reached_port, c.reached_port);
    }
}

struct invalid_case_t {
    const char* name;
    std::string bytes;
};

// The cases include two kinds of oversize that are refused before any line end or block arrives.
// "v2 oversized, length field alone" declares 0x0400 = 1024 block bytes and is refused with only
// 16 bytes in hand. The short blocks are one byte below the 12 and 36 bytes of a full TCP4 and
// TCP6 block.
const invalid_case_t invalid_cases[] = {
    {"UCI instead of a header", "uci\n"},
    {"wrong v1 signature", "PROXY\tTCP4 1.2.3.4 1.2.3.5 1 2\r\n"},
    {"lower-case signature", "proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n"},
    {"wrong v2 signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + bytes({0x21, 0x11, 0, 12})},
    {"v1 without CR", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2\n"},
    {"v1 CR inside", "PROXY TCP4 1.2.3.4\r1.2.3.5 1 2\r\n"},
    {"v1 oversized", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"},
    {"v1 oversized, no line end yet", "PROXY TCP4 " + std::string(96, '1')},
    {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 1.2.3.5 1 2\r\n"},
    {"v1 missing port", "PROXY TCP4 1.2.3.4 1.2.3.5 1\r\n"},
    {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2 3\r\n"},
    {"v1 two blanks", "PROXY TCP4  1.2.3.4 1.2.3.5 1 2\r\n"},
    {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
    {"v1 IPv4 under TCP6", "PROXY TCP6 1.2.3.4 1.2.3.5 1 2\r\n"},
    {"v1 zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"},
    {"v1 bad address", "PROXY TCP4 1.2.3.256 1.2.3.5 1 2\r\n"},
    {"v1 port too big", "PROXY TCP4 1.2.3.4 1.2.3.5 65536 2\r\n"},
    {"v1 port not a number", "PROXY TCP4 1.2.3.4 1.2.3.5 -1 2\r\n"},
    {"v1 control byte", std::string("PROXY TCP4 1.2.3.4\0 1.2.3.5 1 2\r\n", 33)},
    {"v2 version 1", v2(0x11, 0x11, inet_block)},
    {"v2 unknown command", v2(0x22, 0x11, inet_block)},
    {"v2 oversized", v2(0x21, 0x11, inet_block + std::string(1024, '\0'))},
    {"v2 oversized, length field alone", v2_signature + bytes({0x21, 0x11, 0x04, 0x00})},
    {"v2 short TCP4 block", v2(0x21, 0x11, inet_block.substr(0, 11))},
    {"v2 short TCP6 block", v2(0x21, 0x21, inet6_block.substr(0, 35))},
    {"v2 datagram", v2(0x21, 0x12, inet_block)},
    {"v2 unknown family", v2(0x21, 0x41, inet_block)},
};

TEST(proxy_header, invalid_headers_are_refused_with_a_reason) {
    for (const invalid_case_t& c : invalid_cases) {
        SCOPED_TRACE(c.name);
        orvane_proxy_header_t header;
        EXPECT_EQ(orvane_proxy_parse(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                     c.bytes.size(), &header),
                  orvane_proxy_parse_t::invalid);
        // ASSERT rather than EXPECT, because the next line builds a string from problem and must
        // not run when it is null.
        ASSERT_NE(header.problem, nullptr);
        EXPECT_GT(std::string(header.problem).size(), 0u);
    }
}

// A wrong signature is known from its first differing byte, so a client
// that is not a balancer is refused without waiting for more.
TEST(proxy_header, wrong_signature_is_refused_at_once) {
    orvane_proxy_header_t header;
    const unsigned char u[] = {'u'};
    // A single byte that cannot begin either signature is enough to refuse.
    EXPECT_EQ(orvane_proxy_parse(u, 1, &header), orvane_proxy_parse_t::invalid);
    const unsigned char half[] = {'P', 'R', 'O', 'X', 'Z'};
    // "PROXZ" first departs from the version 1 signature at its fifth byte.
    EXPECT_EQ(orvane_proxy_parse(half, sizeof(half), &header), orvane_proxy_parse_t::invalid);
    const unsigned char v2_half[] = {0x0D, 0x0A, 0x0D, 0x0B};
    // These four bytes first depart from the version 2 signature at the fourth byte.
    EXPECT_EQ(orvane_proxy_parse(v2_half, sizeof(v2_half), &header), orvane_proxy_parse_t::invalid);
}

}  // namespace
