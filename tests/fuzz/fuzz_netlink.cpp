// Feeds arbitrary bytes to the address-change detector's datagram walk, as
// one datagram of at most 4096 bytes, and checks the addresses it reports
// against a walk written with the kernel's own macros (NLMSG_OK,
// NLMSG_NEXT, RTA_OK, RTA_NEXT from netlink(7) and rtnetlink(7)).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "config.h"
#include "server.h"

config_entry *config_entry_list = nullptr;

namespace {

// The macros compare the unsigned length fields with a signed count.
#pragma GCC diagnostic ignored "-Wsign-compare"

using Events = std::vector<AddressEvent>;

bool same(const AddressEvent &a, const AddressEvent &b) {
    return a.added == b.added && a.dump == b.dump && a.ifIndex == b.ifIndex &&
           a.address == b.address;
}

bool record(void *context, const AddressEvent &event) {
    static_cast<Events *>(context)->push_back(event);
    return event.added;
}

Events referenceWalk(const uint8_t *data, int length) {
    Events events;
    for (const nlmsghdr *nh = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(nh, length);
         nh = NLMSG_NEXT(nh, length)) {
        if (nh->nlmsg_type == NLMSG_DONE)
            break;
        if (nh->nlmsg_type != RTM_NEWADDR && nh->nlmsg_type != RTM_DELADDR)
            continue;
        const ifaddrmsg *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(nh));
        int attributes = static_cast<int>(IFA_PAYLOAD(nh));
        for (const rtattr *rta = IFA_RTA(ifa); RTA_OK(rta, attributes);
             rta = RTA_NEXT(rta, attributes)) {
            if (rta->rta_type != IFA_LOCAL || rta->rta_len != RTA_LENGTH(4))
                continue;
            AddressEvent e = {nh->nlmsg_type == RTM_NEWADDR, (nh->nlmsg_flags & NLM_F_MULTI) != 0,
                              ifa->ifa_index, 0};
            memcpy(&e.address, RTA_DATA(rta), 4);
            events.push_back(e);
        }
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        size = 4096;  // what one receive into the detector's buffer can hold
    // The walk is handed the fuzzer's bytes where they lie, at any alignment;
    // the macros need the aligned buffer that the kernel's datagram has.
    alignas(8) static uint8_t aligned[4096];
    memcpy(aligned, data, size);
    Events walked;
    bool any = ipChangeDatagramWalk(data, static_cast<long>(size), record, &walked);
    Events expected = referenceWalk(aligned, static_cast<int>(size));
    bool anyAdded = false;
    for (const AddressEvent &e : expected)
        anyAdded |= e.added;
    if (any != anyAdded || walked.size() != expected.size())
        abort();
    for (size_t i = 0; i < walked.size(); i++)
        if (!same(walked[i], expected[i]))
            abort();
    return 0;
}
