// Network addresses as text: parsing, the one shown form every log line,
// report and `id name` rewrite uses, and the name form instance files and
// pipes use. Pure text work with no system call, the same on every platform,
// so an address is written the same way whichever socket call produced it.
//
// Shown form: an IPv4 address dotted ("127.0.0.1"), also when it reached a
// dual-stack socket as ::ffff:127.0.0.1; an IPv6 address in the compressed
// form of RFC 5952 (lower case, no leading zeros, the longest run of two or
// more zero fields written "::", the first of equal runs), with "%zone" when
// it has a zone.
//
// File-name form: the shown form with every ':' written '-' and the zone
// dropped ("::1" gives "--1", "fe80::1%eth0" gives "fe80--1"); an IPv4
// address is unchanged. The result holds only hex digits, dots and '-':
// valid in Windows file and pipe names and free of shell syntax. Since the
// shown form is canonical, two addresses (zones aside) never share a name.
#pragma once

#include <cstddef>
#include <string>

// Room for a numeric address text as the system writes it: the longest IPv6
// text (45 characters) with a zone.
constexpr std::size_t orvane_address_text_size = 96;

// An address in binary form. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// held as IPv4.
struct orvane_address_t {
    int family;               // 4 or 6
    unsigned char bytes[16];  // network order; 4 bytes used for IPv4
    char zone[32];            // IPv6 zone (scope) text without '%', "" when none
};

// Dotted IPv4 (four decimal fields 0-255, no leading zeros); IPv6 in any valid
// text form (with "::", an IPv4 tail, upper or lower case), optionally with
// "%zone" (letters, digits, '.', '_', '-'; at most 31). Returns false, leaving
// *out unspecified, for anything else.
bool orvane_address_parse(const char* text, orvane_address_t* out);
// From 4 (family 4) or 16 (family 6) bytes in network order; an IPv4-mapped
// IPv6 address gives the IPv4 one.
orvane_address_t orvane_address_from_bytes(int family, const unsigned char* bytes);
std::string orvane_address_show(const orvane_address_t& address);
// The file-name form of a shown address text.
std::string orvane_address_file_name(const char* shown);
// The shown form of a numeric address text as a system call wrote it
// ("::ffff:127.0.0.1" gives "127.0.0.1"); a text that does not parse is
// returned as it is.
std::string orvane_address_shown_text(const char* text);
