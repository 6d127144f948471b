// The PROXY protocol header a load balancer puts in front of a connection
// it passes on, so that the server learns the client's own address and the
// address the client reached. Version 1 is one text line
// ("PROXY TCP4 192.0.2.1 198.51.100.2 51000 7001\r\n"), version 2 a binary
// header that starts with a 12-byte signature. Pure byte work, no system
// call: the reader (net/proxy_reader.h) feeds it what has arrived so far.
//
// Addresses come out in the shown form of net/address_text.h, the form the
// log, the report, the names and the policy use for every other client.
#pragma once

#include <cstddef>

// A version 1 header is at most 107 bytes with its CRLF. A version 2 header
// may carry extensions after the addresses; more than this is refused
// rather than buffered on the listener's thread.
constexpr std::size_t orvane_proxy_v1_max = 107;
constexpr std::size_t orvane_proxy_max = 1024;

enum class orvane_proxy_parse_t {
    incomplete,  // a valid header so far; more bytes are needed
    complete,    // a whole header; its length is in the result
    invalid,     // not a header, or a malformed or oversized one
};

struct orvane_proxy_header_t {
    std::size_t length;  // header bytes (complete only); what follows is client data
    int version;         // 1 or 2, once the signature is known
    // False for a LOCAL header (the balancer's own connection, such as a
    // health check) and for UNKNOWN or non-IP families: the connection's own
    // addresses stand.
    bool has_addresses;
    char client_ip[64];  // shown form
    unsigned client_port;
    char reached_ip[64];  // shown form: the address the client connected to
    unsigned reached_port;
    const char* problem;  // invalid only: what is wrong, a short text
};

// Parses the first count bytes a connection sent. The same bytes give the
// same answer however they were split across receives, so the caller
// keeps what arrived and asks again when more comes.
orvane_proxy_parse_t orvane_proxy_parse(const unsigned char* bytes, std::size_t count,
                                        orvane_proxy_header_t* out);
