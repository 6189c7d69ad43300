#include "engine/address_table.h"

#include "records/host.h"

namespace mdns {

namespace {

// The lower, the longer kept: the IPv6 link-local address, by which every
// IPv6 host on the link reaches us, even before the IPv4 ones (an interface
// with more IPv4 addresses than the table holds still gets it); then IPv4;
// then other IPv6 addresses, those advertised already before new ones.
int rank(const InterfaceAddress &a, const InterfaceConfig *current) {
    if (isLinkLocal6(a.addr)) return 0;
    if (a.addr.family == 4) return 1;
    if (current)
        for (int i = 0; i < current->numAddresses; i++)
            if (sameAddress(current->addresses[i].addr, a.addr)) return 2;
    return 3;
}

}  // namespace

void offerAddress(InterfaceConfig &config, const InterfaceAddress &addr,
                  const InterfaceConfig *current) {
    if (config.numAddresses < kMaxAddressesPerInterface) {
        config.addresses[config.numAddresses++] = addr;
        return;
    }
    config.addressesLeftOut++;
    int mine = rank(addr, current), worst = -1, worstRank = mine;
    for (int i = 0; i < config.numAddresses; i++) {
        int r = rank(config.addresses[i], current);
        if (r >= worstRank && r > mine) {
            worst = i;
            worstRank = r;
        }
    }
    if (worst >= 0) config.addresses[worst] = addr;
}

}  // namespace mdns
