// Command line of veskmdns-browse.
#pragma once

#include <cstdint>

#include "mdnsembed.h"

namespace browse {

enum class Mode : uint8_t {
    Types,    // list the service types on the link
    Browse,   // list the instances of one type
    Resolve,  // host, port, TXT and addresses of one instance
};

struct Options {
    Mode mode = Mode::Types;
    bool resolveAll = false;  // Browse: resolve every instance found
    bool lines = false;       // one tab-separated line per record
    bool follow = false;      // Types, Browse: report appearances and removals until stopped
    int waitSeconds = 3;
    const char *interface = nullptr;  // null: every multicast interface
    domainname typeName{};      // _ipp._tcp.local. (Browse, Resolve)
    domainname instanceName{};  // Office Printer._ipp._tcp.local. (Resolve)
};

// Exit statuses.
constexpr int kExitFound = 0;
constexpr int kExitNothing = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNetwork = 3;

// Parses argv into opts. Returns -1 to go on, or an exit status after the
// usage text (-h: 0) or an error message (2) has been printed.
int parseOptions(int argc, char **argv, Options &opts);

}  // namespace browse
