#include "net/address_text.h"

#include <cstdio>
#include <cstring>

namespace {

const unsigned char v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Zone texts are interface names or numbers; the characters are kept to a
// set that is safe in a log line and a report.
bool is_zone_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '_' || c == '-';
}

// Dotted IPv4 over [text, end): four decimal fields 0-255. A leading zero
// ("010") is refused: some readers take it as octal, so its meaning is unsure.
bool parse_ipv4(const char* text, const char* end, unsigned char* bytes) {
    const char* p = text;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (p == end || *p != '.') {
                return false;
            }
            ++p;
        }
        const char* start = p;
        unsigned value = 0;
        while (p != end && is_digit(*p) && p - start < 3) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        const long digits = p - start;
        if (digits == 0 || value > 255 || (digits > 1 && *start == '0')) {
            return false;
        }
        bytes[field] = static_cast<unsigned char>(value);
    }
    return p == end;
}

// IPv6 over [text, end), without zone: up to eight hex fields of 1-4 digits,
// at most one "::", and an optional dotted IPv4 tail in the last 32 bits.
bool parse_ipv6(const char* text, const char* end, unsigned char* bytes) {
    unsigned char parsed[16] = {};
    int count = 0;      // bytes parsed so far
    int gap_at = -1;    // byte index where "::" stands
    const char* p = text;
    if (p != end && *p == ':') {
        if (end - p < 2 || p[1] != ':') {
            return false;
        }
        gap_at = 0;
        p += 2;
    }
    while (p != end) {
        if (count == 16) {
            return false;
        }
        const char* start = p;
        unsigned value = 0;
        while (p != end && hex_value(*p) >= 0 && p - start < 5) {
            value = value * 16 + static_cast<unsigned>(hex_value(*p));
            ++p;
        }
        if (p != end && *p == '.') {
            // An IPv4 tail: the rest of the text, in the last four bytes.
            if (count > 12 || !parse_ipv4(start, end, parsed + count)) {
                return false;
            }
            count += 4;
            p = end;
            break;
        }
        const long digits = p - start;
        if (digits == 0 || digits > 4) {
            return false;
        }
        parsed[count++] = static_cast<unsigned char>(value >> 8);
        parsed[count++] = static_cast<unsigned char>(value & 0xFF);
        if (p == end) {
            break;
        }
        if (*p != ':') {
            return false;
        }
        ++p;
        if (p != end && *p == ':') {
            if (gap_at >= 0) {
                return false;
            }
            gap_at = count;
            ++p;
        } else if (p == end) {
            return false;  // a single trailing ':'
        }
    }
    if (gap_at < 0) {
        if (count != 16) {
            return false;
        }
    } else {
        // "::" stands for at least one zero field.
        if (count > 14) {
            return false;
        }
        const int tail = count - gap_at;
        std::memmove(parsed + 16 - tail, parsed + gap_at, static_cast<std::size_t>(tail));
        std::memset(parsed + gap_at, 0, static_cast<std::size_t>(16 - count));
    }
    std::memcpy(bytes, parsed, 16);
    return true;
}

}  // namespace

orvane_address_t orvane_address_from_bytes(int family, const unsigned char* bytes) {
    orvane_address_t address{};
    if (family == 6 && std::memcmp(bytes, v4_mapped_prefix, sizeof v4_mapped_prefix) == 0) {
        address.family = 4;
        std::memcpy(address.bytes, bytes + 12, 4);
    } else if (family == 6) {
        address.family = 6;
        std::memcpy(address.bytes, bytes, 16);
    } else {
        address.family = 4;
        std::memcpy(address.bytes, bytes, 4);
    }
    return address;
}

bool orvane_address_parse(const char* text, orvane_address_t* out) {
    const char* end = text + std::strlen(text);
    unsigned char bytes[16];
    if (std::strchr(text, ':') == nullptr) {
        if (!parse_ipv4(text, end, bytes)) {
            return false;
        }
        *out = orvane_address_from_bytes(4, bytes);
        return true;
    }
    const char* percent = std::strchr(text, '%');
    const char* address_end = percent != nullptr ? percent : end;
    if (!parse_ipv6(text, address_end, bytes)) {
        return false;
    }
    *out = orvane_address_from_bytes(6, bytes);
    if (percent != nullptr) {
        const char* zone = percent + 1;
        const std::size_t length = static_cast<std::size_t>(end - zone);
        if (length == 0 || length >= sizeof out->zone) {
            return false;
        }
        for (const char* p = zone; p != end; ++p) {
            if (!is_zone_char(*p)) {
                return false;
            }
        }
        // A mapped address is shown as IPv4, which has no zone.
        if (out->family == 6) {
            std::memcpy(out->zone, zone, length);
            out->zone[length] = '\0';
        }
    }
    return true;
}

std::string orvane_address_show(const orvane_address_t& address) {
    char text[64];
    if (address.family == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", address.bytes[0], address.bytes[1],
                      address.bytes[2], address.bytes[3]);
        return text;
    }
    unsigned fields[8];
    for (int i = 0; i < 8; ++i) {
        fields[i] = static_cast<unsigned>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
    }
    // The longest run of two or more zero fields, the first one of equal runs.
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (fields[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && fields[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string shown;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            shown += "::";
            i += best_length - 1;
            continue;
        }
        if (!shown.empty() && shown.back() != ':') {
            shown += ':';
        }
        std::snprintf(text, sizeof text, "%x", fields[i]);
        shown += text;
    }
    if (address.zone[0] != '\0') {
        shown += '%';
        shown += address.zone;
    }
    return shown;
}

std::string orvane_address_shown_text(const char* text) {
    orvane_address_t address;
    return orvane_address_parse(text, &address) ? orvane_address_show(address) : std::string(text);
}

std::string orvane_address_file_name(const char* shown) {
    std::string name;
    for (const char* p = shown; *p != '\0' && *p != '%'; ++p) {
        name += *p == ':' ? '-' : *p;
    }
    return name;
}
