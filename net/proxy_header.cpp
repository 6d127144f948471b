/*
 * Recognizes a PROXY protocol header at the start of a connection's bytes and fills an
 * orvane_proxy_header_t. orvane_proxy_parse clears the result, then picks version 1 or 2 by which
 * signature the bytes start like, and hands them to parse_v1 or parse_v2; a mere prefix of either
 * signature counts as incomplete. Each parser returns incomplete until the whole header is
 * present, complete with its length and, where it names IP endpoints, their shown addresses and
 * ports, or invalid through refuse, which records the problem text.
 */
#include "net/proxy_header.h"

#include <cstring>
#include <string>
#include <vector>

#include "net/address_text.h"

namespace {

const char v1_signature[] = "PROXY ";
constexpr std::size_t v1_signature_size = sizeof(v1_signature) - 1;
const unsigned char v2_signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The 16-bit length in bytes 14 and 15 counts only the bytes after these 16, so a whole header is
// 16 plus that length.
constexpr std::size_t v2_fixed_size = 16;  // signature, version and command, family, length

// Version 2 fields.
constexpr unsigned v2_version = 0x2;
constexpr unsigned v2_command_local = 0x0;
constexpr unsigned v2_command_proxy = 0x1;
constexpr unsigned v2_family_unspec = 0x0;
constexpr unsigned v2_family_inet = 0x1;
constexpr unsigned v2_family_inet6 = 0x2;
constexpr unsigned v2_family_unix = 0x3;
constexpr unsigned v2_transport_stream = 0x1;
constexpr std::size_t v2_inet_size = 4 + 4 + 2 + 2;
constexpr std::size_t v2_inet6_size = 16 + 16 + 2 + 2;

// Every invalid result goes through here, so problem is set exactly when the answer is invalid.
orvane_proxy_parse_t refuse(orvane_proxy_header_t* out, const char* problem) {
    out->problem = problem;
    return orvane_proxy_parse_t::invalid;
}

// The bytes so far agree with the start of the signature.
bool starts_like(const unsigned char* bytes, std::size_t count, const unsigned char* signature,
                 std::size_t signature_size) {
    // Comparing only what has arrived lets a partial signature such as "PRO" be answered as
    // incomplete rather than refused.
    const std::size_t n = count < signature_size ? count : signature_size;
    return std::memcmp(bytes, signature, n) == 0;
}

void set_address(char (&field)[64], const orvane_address_t& address) {
    const std::string shown = orvane_address_show(address);
    // The shown text is cut to 63 bytes and always ends in a terminator.
    std::strncpy(field, shown.c_str(), sizeof(field) - 1);
    field[sizeof(field) - 1] = '\0';
}

// A decimal port, 0 to 65535.
bool parse_port(const std::string& text, unsigned* port) {
    // Five digits at most keeps the sum below overflow (99999 fits); leading zeros are accepted,
    // so "00080" is port 80.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

// A TCP4 field is dotted IPv4 only; a TCP6 field is IPv6 text without a
// zone (an IPv4-mapped one is shown as IPv4, like any other client's).
bool parse_v1_address(const std::string& text, bool tcp6, orvane_address_t* address) {
    const bool colon = text.find(':') != std::string::npos;
    // A colon must be present for TCP6 and absent for TCP4, so "TCP4 ::1 ..." is refused.
    if (colon != tcp6 || text.find('%') != std::string::npos) {
        return false;
    }
    return orvane_address_parse(text.c_str(), address);
}

orvane_proxy_parse_t parse_v1(const unsigned char* bytes, std::size_t count,
                              orvane_proxy_header_t* out) {
    out->version = 1;
    // Only the first 107 bytes are scanned; an LF at index 106 gives the longest accepted line.
    const std::size_t window = count < orvane_proxy_v1_max ? count : orvane_proxy_v1_max;
    std::size_t end = 0;  // index of the LF
    bool found = false;
    for (std::size_t i = 0; i < window; ++i) {
        if (bytes[i] == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') {
                return refuse(out, "line ends without CR LF");
            }
            end = i;
            found = true;
            break;
        }
        // A CR as the last byte seen may still be followed by LF, so it waits for more.
        if (bytes[i] == '\r' && i + 1 < window && bytes[i + 1] != '\n') {
            return refuse(out, "CR inside the line");
        }
        if (bytes[i] != '\r' && (bytes[i] < 0x20 || bytes[i] > 0x7E)) {
            return refuse(out, "byte that is not printable text");
        }
    }
    if (!found) {
        // No LF within 107 bytes can never become valid, so it is refused instead of waiting.
        if (count >= orvane_proxy_v1_max) {
            return refuse(out, "version 1 line longer than 107 bytes");
        }
        return orvane_proxy_parse_t::incomplete;
    }
    out->length = end + 1;
    // end - 1 drops the CR, leaving "PROXY TCP4 a b p q" as the text to split.
    const std::string line(reinterpret_cast<const char*>(bytes), end - 1);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', start);
        // Splitting on single blanks makes a double blank an empty field, which fails the count or
        // the address parse.
        fields.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos) {
            break;
        }
        start = blank + 1;
    }
    // The receiver ignores whatever follows UNKNOWN on the line.
    if (fields.size() >= 2 && fields[1] == "UNKNOWN") {
        out->has_addresses = false;
        return orvane_proxy_parse_t::complete;
    }
    if (fields.size() < 2 || (fields[1] != "TCP4" && fields[1] != "TCP6")) {
        return refuse(out, "protocol is not TCP4, TCP6 or UNKNOWN");
    }
    if (fields.size() != 6) {
        return refuse(out, "not four fields after the protocol, one blank apart");
    }
    const bool tcp6 = fields[1] == "TCP6";
    orvane_address_t client{};
    orvane_address_t reached{};
    if (!parse_v1_address(fields[2], tcp6, &client) ||
        !parse_v1_address(fields[3], tcp6, &reached)) {
        return refuse(out, "address does not match the protocol");
    }
    if (!parse_port(fields[4], &out->client_port) || !parse_port(fields[5], &out->reached_port)) {
        return refuse(out, "port is not a number from 0 to 65535");
    }
    set_address(out->client_ip, client);
    set_address(out->reached_ip, reached);
    out->has_addresses = true;
    return orvane_proxy_parse_t::complete;
}

unsigned port_at(const unsigned char* bytes) {
    // Ports are big-endian: bytes 0xC7 0x38 give 51000.
    return static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
}

orvane_proxy_parse_t parse_v2(const unsigned char* bytes, std::size_t count,
                              orvane_proxy_header_t* out) {
    out->version = 2;
    if (count < v2_fixed_size) {
        return orvane_proxy_parse_t::incomplete;
    }
    const unsigned version = bytes[12] >> 4;
    const unsigned command = bytes[12] & 0x0F;
    const unsigned family = bytes[13] >> 4;
    const unsigned transport = bytes[13] & 0x0F;
    const std::size_t total =
        v2_fixed_size + (static_cast<std::size_t>(bytes[14]) << 8 | bytes[15]);
    // Version, command and size are checked before waiting for the rest, so a bad header is
    // refused as soon as its fixed part arrives.
    if (version != v2_version) {
        return refuse(out, "version 2 signature with another version");
    }
    if (command != v2_command_local && command != v2_command_proxy) {
        return refuse(out, "command is neither LOCAL nor PROXY");
    }
    // Refusing here bounds what the reader ever buffers at 1024 bytes.
    if (total > orvane_proxy_max) {
        return refuse(out, "version 2 header longer than 1024 bytes");
    }
    if (count < total) {
        return orvane_proxy_parse_t::incomplete;
    }
    out->length = total;
    out->has_addresses = false;
    const unsigned char* block = bytes + v2_fixed_size;
    const std::size_t block_size = total - v2_fixed_size;
    // A LOCAL header's address block, if any, says nothing about a client.
    if (command == v2_command_local || family == v2_family_unspec || family == v2_family_unix) {
        return orvane_proxy_parse_t::complete;
    }
    if (family != v2_family_inet && family != v2_family_inet6) {
        return refuse(out, "unknown address family");
    }
    if (transport != v2_transport_stream) {
        return refuse(out, "transport is not a stream");
    }
    const bool inet6 = family == v2_family_inet6;
    const std::size_t address_size = inet6 ? 16 : 4;
    // A longer block is allowed; its extra bytes are covered by length and skipped with the
    // header. For IPv4 the block needs 12 bytes, for example a total of 28.
    if (block_size < (inet6 ? v2_inet6_size : v2_inet_size)) {
        return refuse(out, "address block shorter than its family needs");
    }
    const int address_family = inet6 ? 6 : 4;
    set_address(out->client_ip, orvane_address_from_bytes(address_family, block));
    set_address(out->reached_ip, orvane_address_from_bytes(address_family, block + address_size));
    // The ports follow both addresses: at offset 8 and 10 for IPv4, 32 and 34 for IPv6.
    out->client_port = port_at(block + 2 * address_size);
    out->reached_port = port_at(block + 2 * address_size + 2);
    out->has_addresses = true;
    return orvane_proxy_parse_t::complete;
}

}  // namespace

orvane_proxy_parse_t orvane_proxy_parse(const unsigned char* bytes, std::size_t count,
                                        orvane_proxy_header_t* out) {
    // Clearing first leaves has_addresses false, length 0 and problem null unless a parser sets
    // them.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    if (count == 0) {
        return orvane_proxy_parse_t::incomplete;
    }
    if (starts_like(bytes, count, reinterpret_cast<const unsigned char*>(v1_signature),
                    v1_signature_size)) {
        // The signature matched so far; fewer than its 6 bytes cannot be told apart from a longer
        // valid line yet.
        return count < v1_signature_size ? orvane_proxy_parse_t::incomplete
                                         : parse_v1(bytes, count, out);
    }
    if (starts_like(bytes, count, v2_signature, sizeof(v2_signature))) {
        return count < sizeof(v2_signature) ? orvane_proxy_parse_t::incomplete
                                            : parse_v2(bytes, count, out);
    }
    return refuse(out, "no PROXY protocol signature");
}
