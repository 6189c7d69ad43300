// Feeds arbitrary bytes to the address-change detector's datagram walk, as
// one datagram of at most 4096 bytes, and checks its answer against a walk
// written with the kernel's own macros (NLMSG_OK, NLMSG_NEXT, RTA_OK,
// RTA_NEXT from netlink(7) and rtnetlink(7)). The fake core says every
// interface is in use.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "fake_core.h"
#include "server.h"

config_entry *config_entry_list = nullptr;

namespace {

// The macros compare the unsigned length fields with a signed count.
#pragma GCC diagnostic ignored "-Wsign-compare"

bool referenceWalk(const uint8_t *data, int length) {
    bool found = false;
    for (const nlmsghdr *nh = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(nh, length);
         nh = NLMSG_NEXT(nh, length)) {
        if (nh->nlmsg_type == NLMSG_DONE)
            break;
        if (nh->nlmsg_type != RTM_NEWADDR)
            continue;
        const ifaddrmsg *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(nh));
        int attributes = static_cast<int>(IFA_PAYLOAD(nh));
        bool local = false, fresh = true;
        for (const rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, attributes);
             rta = RTA_NEXT(rta, attributes)) {
            if (rta->rta_type == IFA_LOCAL && rta->rta_len == RTA_LENGTH(4))
                local = true;
            if (rta->rta_type == IFA_CACHEINFO && rta->rta_len == RTA_LENGTH(sizeof(ifa_cacheinfo))) {
                ifa_cacheinfo info;
                memcpy(&info, RTA_DATA(rta), sizeof info);
                fresh = info.cstamp == info.tstamp;
            }
        }
        if (local && fresh)
            found = true;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        size = 4096;  // what one receive into the detector's buffer can hold
    // The walk is handed the fuzzer's bytes where they lie, at any alignment;
    // the macros need the aligned buffer that the kernel's datagram has.
    alignas(8) static uint8_t aligned[4096];
    memcpy(aligned, data, size);
    fake::reset();  // forgets the interfaces asked about before
    if (ipChangeDatagramAddsAddress(data, static_cast<long>(size)) !=
        referenceWalk(aligned, static_cast<int>(size)))
        abort();
    return 0;
}
