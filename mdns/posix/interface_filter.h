// The interfaces the administrator lets the responder use: an allow list and
// a deny list of interface names from the environment (VESKMDNS_INTERFACES,
// VESKMDNS_DENY_INTERFACES), names separated by blanks or commas. With both
// lists empty or unset every interface is used as before; with either one
// set, loopback never is.
#pragma once

#include "core_limits.h"

namespace mdns::posix {

class InterfaceFilter {
public:
    // Reads the two environment variables (once per mDNS_Init). A filter
    // selects nothing reliably before this or load().
    void loadEnvironment();
    // Takes the two lists; null or blank means no list.
    void load(const char *allow, const char *deny);

    // Either list names something.
    bool active() const { return allow_.set || deny_.set; }
    // Whether an interface of this name may be used. A name on both lists
    // is denied; with an allow list, only the names on it are used.
    bool selects(const char *name, bool loopback) const;

    // The lists as read, names separated by one space (" ..." at the end of
    // a list too long to keep); null for a list not given.
    const char *allowed() const { return allow_.set ? allow_.text : nullptr; }
    const char *denied() const { return deny_.set ? deny_.text : nullptr; }

private:
    // Left unset until load(), which sets both lists whole.
    struct List {
        char text[limits::kMaxInterfaceListText];
        bool set;       // at least one name was given
        bool overflow;  // more than text holds
        void parse(const char *value);
        bool holds(const char *name) const;
    };
    List allow_, deny_;
};

}  // namespace mdns::posix
