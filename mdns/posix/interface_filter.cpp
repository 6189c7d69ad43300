#include "posix/interface_filter.h"

#include <stdlib.h>
#include <string.h>

namespace mdns::posix {
namespace {

const char kSeparators[] = " \t\r\n,";
const char kOverflowMark[] = " ...";

}  // namespace

void InterfaceFilter::loadEnvironment() {
    load(getenv("VESKMDNS_INTERFACES"), getenv("VESKMDNS_DENY_INTERFACES"));
}

void InterfaceFilter::load(const char *allow, const char *deny) {
    allow_ = List{};
    deny_ = List{};
    allow_.parse(allow);
    deny_.parse(deny);
}

// Keeps the names one space apart. A name that does not fit is not dropped
// silently: the list is marked as overflowing and the filter then refuses
// every interface.
void InterfaceFilter::List::parse(const char *value) {
    if (!value) return;
    size_t used = 0;
    const size_t room = sizeof text - sizeof kOverflowMark;
    for (const char *p = value + strspn(value, kSeparators); *p;
         p += strspn(p, kSeparators)) {
        size_t n = strcspn(p, kSeparators);
        set = true;
        size_t need = n + (used ? 1 : 0);
        if (overflow || used + need > room) {
            overflow = true;
        } else {
            if (used) text[used++] = ' ';
            memcpy(text + used, p, n);
            used += n;
        }
        p += n;
    }
    if (overflow) memcpy(text + used, kOverflowMark, sizeof kOverflowMark);
}

bool InterfaceFilter::List::holds(const char *name) const {
    size_t len = strlen(name);
    for (const char *p = text; *p; p += strspn(p, " ")) {
        size_t n = strcspn(p, " ");
        if (n == len && memcmp(p, name, n) == 0) return true;
        p += n;
    }
    return false;
}

bool InterfaceFilter::selects(const char *name, bool loopback) const {
    if (!active()) return true;
    if (loopback || allow_.overflow || deny_.overflow || !name[0]) return false;
    if (deny_.holds(name)) return false;
    return !allow_.set || allow_.holds(name);
}

}  // namespace mdns::posix
