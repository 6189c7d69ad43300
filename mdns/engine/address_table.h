// The choice of the addresses an interface advertises when it has more than
// its table holds (limits::kMaxAddressesPerInterface).
#pragma once

#include "types.h"

namespace mdns {

// Offers one of an interface's addresses to its table, config.addresses.
// While there is room every address is taken. A full table keeps the IPv6
// link-local address and the IPv4 addresses first, then the other IPv6
// addresses that `current` (the table in use until now, or null) holds,
// then new ones: an address takes the place of the last one of the lowest
// rank below its own. Each address that ends up without a place counts in
// config.addressesLeftOut. So a flood of router-advertised prefixes can
// neither push out the addresses that every host on the link reaches us by,
// nor replace the advertised ones over and over.
void offerAddress(InterfaceConfig &config, const InterfaceAddress &addr,
                  const InterfaceConfig *current);

}  // namespace mdns
