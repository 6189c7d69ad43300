#include "posix/interface_filter.h"

#include <stdlib.h>
#include <string.h>

namespace mdns::posix {
namespace {

const char kOverflowMark[] = " ...";

bool separator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the name at p, up to the next separator.
size_t nameLength(const char *p) {
    size_t n = 0;
    while (p[n] && !separator(p[n])) ++n;
    return n;
}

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
    for (const char *p = value; *p;) {
        size_t n = nameLength(p);
        if (n == 0) {
            ++p;
            continue;
        }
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
    for (const char *p = text; *p; p += *p == ' ') {
        size_t n = nameLength(p);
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
