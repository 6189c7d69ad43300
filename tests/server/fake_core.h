// A test double of the mDNS core interface (include/mdnsembed.h) and of the
// logger: records every call, and can be told to refuse an initialisation,
// a registration or a rename, and which registrations to confirm. The name
// conversions are the core's own (mdnsnames), and a service's name is built
// from the label, type and domain it was registered with.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "mdnsembed.h"

namespace fake {

struct Registration {
    mDNS *m;
    ServiceRecordSet *sr;
    std::string label;   // wire form: length byte and bytes
    std::string type;    // wire form
    std::string domain;  // wire form
    const domainname *host;
    mDNSu8 port[2];
    AuthRecord *txtRecord;
    const mDNSu8 *txtInfo;
    std::string txt;     // the txtlen bytes at txtInfo when the call was made
    mDNSu16 txtLength;
    AuthRecord *subTypes;
    mDNSu32 numSubTypes;
    mDNSInterfaceID interface;
    mDNSServiceCallback *callback;
    void *context;
    mDNSu32 flags;
    int registeredFlagAtCall;  // the entry's registered byte when the core was called
};

struct LogLine {
    int level;
    std::string text;
    bool operator==(const LogLine &) const = default;
};
// How a failed comparison shows a line (the test framework finds it by name).
inline void PrintTo(const LogLine &line, std::ostream *out) {
    *out << "{" << line.level << ", \"" << line.text << "\"}";
}

// What the fake does; set by a test before it starts the server.
struct Script {
    mStatus initResult = mStatus_NoError;
    std::map<std::string, mStatus> registerResult;  // by instance name; default accepted
    std::map<std::string, bool> confirm;            // by instance name; default confirmed
    mStatus renameResult = mStatus_NoError;
    // By instance name: the name the fake reports a registration won under,
    // as the core does after a conflict; default the name registered.
    std::map<std::string, std::string> wonAs;
    std::string hostLabel = "vesk";  // the report's host name: <hostLabel>.local.
    // Called inside each registration (with the fake's lock held), e.g. to
    // raise a server flag at that moment.
    std::function<void(const std::string &instance)> onRegister;
    // The interface fields of the report (InterfacesInUse, AllowedInterfaces,
    // DeniedInterfaces), one per initialisation (the last one for every
    // later one); all zero when empty.
    std::vector<mDNS_Report> interfaceReports;
    // AddressesLeftOut and SocketError in every report while the core runs.
    mDNSu32 addressesLeftOut = 0;
    // HostNameWon and InterfaceNames in every report while the core runs.
    bool hostNameWon = false;
    std::string interfaceNames;
    mDNSs32 socketError[2] = {0, 0};
    // How many initialisations, from the first, return initResult; the
    // later ones succeed. Negative: every one.
    int failingInits = -1;
    // Interfaces (by index) that mDNSPosixInterfaceInUse says the core would
    // not use; it says yes for every other.
    std::vector<mDNSu32> notInUse;
};

// Everything the fake saw, in order. Calls are names such as "Init",
// "Register Printer", "Deregister Printer", "StartExit", "FinalExit",
// "GetFDSet", "ProcessFDSet", "Rename Printer", and "Confirmed Printer" once
// a success report has been delivered to the callback.
struct Record {
    std::vector<std::string> calls;
    std::vector<Registration> registrations;
    std::vector<LogLine> log;
    std::vector<const domainlabel *> renameNewNames;
    int reports = 0;      // mDNS_GetReport calls (not listed in calls)
    std::vector<mDNSu32> inUseAsked;  // mDNSPosixInterfaceInUse calls, by index
    int coreRunning = 0;  // 1 between Init and FinalExit
    int misuse = 0;       // calls made while the core was not running, or twice Init
};

void reset(const Script &script = Script());
Record snapshot();
int count(const std::string &call);
// The core's report: the host is renamed to <label>.local. and the rename
// count goes up by one, as after a host-name conflict.
void renameHost(const std::string &label);
// The report's SendsDropped and RecordsDropped from now on (0 after reset).
void setLosses(mDNSu32 sends, mDNSu32 records);

extern const mDNSInterfaceID anyInterface;

}  // namespace fake
