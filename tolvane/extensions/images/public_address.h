#pragma once

#include <QHostAddress>

namespace tolvane::extensions::images {

// Whether a web image may be fetched from this address: a unicast IPv4 address outside the
// private, loopback, link-local, shared, multicast, reserved, benchmark and documentation ranges,
// or an address of 2000::/3 outside 2001:db8::/32 and 2001::/32. IPv4-mapped and every other
// IPv6 address are not public.
bool publicAddress(const QHostAddress& address);

} // namespace tolvane::extensions::images
