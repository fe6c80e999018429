/*
 * Decides whether an address belongs to the public internet. IPv4 is public unless a listed range
 * holds it, while IPv6 is refused unless it lies in the global unicast block and outside two
 * ranges within it. An address of neither protocol, such as an unset one, is not public.
 */
#include "tolvane/extensions/images/public_address.h"

#include <array>
#include <cstdint>

namespace tolvane::extensions::images {

namespace {

// A block of addresses that share their first `prefix` bits with base, which is in host byte order
// like the result of toIPv4Address.
struct Range4 {
    quint32 base;
    int prefix;
};

constexpr quint32 v4(int a, int b, int c, int d) {
    return (static_cast<quint32>(a) << 24) | (static_cast<quint32>(b) << 16) |
           (static_cast<quint32>(c) << 8) | static_cast<quint32>(d);
}

// A base of 172.16 with prefix 12 spans second octets 16 to 31, and 224 with prefix 3 spans first
// octets 224 to 255.
constexpr std::array<Range4, 13> nonPublic4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(127, 0, 0, 0), 8},
    {v4(224, 0, 0, 0), 3},
    {v4(100, 64, 0, 0), 10},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 16},
    {v4(192, 168, 0, 0), 16},
    {v4(192, 88, 99, 0), 24},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
}};

bool inRange(quint32 address, const Range4& range) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const quint32 mask = range.prefix == 0 ? 0 : ~quint32(0) << (32 - range.prefix);
    return (address & mask) == (range.base & mask);
}

} // namespace

bool publicAddress(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 value = address.toIPv4Address();
        for (const Range4& range : nonPublic4) {
            if (inRange(value, range))
                return false;
        }
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    // A scoped address (fe80::1%eth0) is link-local anyway; the scope is not part of the test.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    // The first three bits must be 001, so first bytes 0x20 to 0x3f pass. Loopback, link-local and
    // IPv4-mapped addresses all fail here.
    if ((bytes[0] & 0xe0) != 0x20)
        return false;
    if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8)
        return false;
    if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x00 && bytes[3] == 0x00)
        return false;
    return true;
}

} // namespace tolvane::extensions::images
