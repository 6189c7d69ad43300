// The fake core and logger behind fake_core.h.
#include "fake_core.h"

#include "globals.h"
#include "wire/name.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace fake {
namespace {

// Stands in for the mDNS core: calls from the code under test go into one record, get their
// answers from the script, and are read back by tests as copies. An accepted registration that the
// script confirms joins a queue and puts a byte into a pipe; mDNSPosixGetFDSet hands out the
// pipe's read end, and mDNSPosixProcessFDSet delivers the queued successes. Threads share this
// state under one lock that is not recursive, so service callbacks run after it is released. A
// test calls reset first, because that loads the script and makes the pipe.
std::mutex lock;
Script script;
Record record;
// Holds the names that ServiceName points to in accepted record sets. Map elements stay in place
// when others are added, so those pointers last until reset clears the map.
std::map<ServiceRecordSet *, domainname> fullNames;
std::map<ServiceRecordSet *, std::string> instanceOf;
std::deque<std::pair<ServiceRecordSet *, mDNSServiceCallback *>> pendingConfirmations;
domainname hostName;
mDNSu32 hostRenames = 0;
mDNSu32 sendsDropped = 0, recordsDropped = 0;
int wakeup[2] = {-1, -1};  // readable while confirmations are pending
int interfaceSentinel;

// The caller holds the lock. mDNS_Init records its call directly instead, since the core is still
// stopped then and this would count it as misuse.
void note(const std::string &call) {
    record.calls.push_back(call);
    if (!record.coreRunning)
        record.misuse++;
}

// Steps from one length byte to the next up to the zero that ends the name, which is kept in the
// result. For _ipp._tcp. the index goes 0, 5, 10 and the string has 11 bytes.
std::string wire(const domainname &name) {
    size_t i = 0;
    while (i < sizeof name.c && name.c[i] != 0)
        i += name.c[i] + 1;
    return std::string(reinterpret_cast<const char *>(name.c), i < sizeof name.c ? i + 1 : i);
}

// <label>.local. as the core's report holds the host name.
domainname hostNameOf(const std::string &label) {
    domainname name = {};
    if (!mdns::wire::makeNameFromPresentation(&name, (label + ".local.").c_str()))
        abort();
    return name;
}

// The name under which a service stands: its instance label followed by the
// rest of the name it was registered with (type and domain), as the core
// joins them.
domainname withInstance(const domainlabel &label, const mDNSu8 *rest) {
    domainname name = {};
    if (!mdns::wire::joinName(name.c, label.c, rest)) {
        fprintf(stderr, "fake core: a service name over 255 bytes\n");
        abort();
    }
    return name;
}

}  // namespace

const mDNSInterfaceID anyInterface = reinterpret_cast<mDNSInterfaceID>(&interfaceSentinel);

void reset(const Script &s) {
    std::lock_guard<std::mutex> guard(lock);
    script = s;
    record = Record();
    fullNames.clear();
    instanceOf.clear();
    pendingConfirmations.clear();
    hostName = hostNameOf(script.hostLabel);
    hostRenames = 0;
    sendsDropped = recordsDropped = 0;
    // The pipe is made once and kept across resets, so bytes left by an earlier test have to be
    // drained below.
    if (wakeup[0] < 0 && pipe(wakeup) != 0)
        abort();
    char drain[64];
    struct timeval none = {0, 0};
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(wakeup[0], &set);
        // Reading an empty pipe blocks, so a select with a zero timeout asks first. Without it the
        // last turn would wait with the lock held.
        if (select(wakeup[0] + 1, &set, nullptr, nullptr, &none) <= 0 ||
            read(wakeup[0], drain, sizeof drain) <= 0)
            break;
    }
}

// Strings and lists are copied, but the pointers inside registrations still lead to the caller's
// own entries.
Record snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return record;
}

int count(const std::string &call) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const std::string &c : record.calls)
        n += c == call;
    return n;
}

void renameHost(const std::string &label) {
    std::lock_guard<std::mutex> guard(lock);
    hostName = hostNameOf(label);
    hostRenames++;
}

void setLosses(mDNSu32 sends, mDNSu32 records) {
    std::lock_guard<std::mutex> guard(lock);
    sendsDropped = sends;
    recordsDropped = records;
}

}  // namespace fake

using namespace fake;

const mDNSInterfaceID mDNSInterface_Any = fake::anyInterface;

void Globals_assertFailed(const char *module, const char *routine, const char *call) {
    fprintf(stderr, "%s: %s: %s failed\n", module, routine, call);
    abort();
}

extern "C" {

// The logger: formats as the stream form does, without time stamp or label.
int Globals_syslog(int level, const char *format, ...) {
    // Formatting needs no shared state and is done before locking; text beyond 4095 bytes is cut.
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(lock);
    record.log.push_back({level, text});
    return 0;
}

mStatus mDNS_Init(mDNS *, mDNS_PlatformSupport *, CacheEntity *cache, mDNSu32 cacheSize,
                  mDNSBool advertise, mDNSCallback *callback, void *context) {
    std::lock_guard<std::mutex> guard(lock);
    record.calls.push_back("Init");
    if (record.coreRunning || cache != nullptr || cacheSize != 0 || advertise != 1 ||
        callback != nullptr || context != nullptr)
        record.misuse++;
    int inits = 0;
    for (const std::string &c : record.calls)
        inits += c == "Init";
    // The count includes this call, recorded above. With failingInits at 2, the first and second
    // calls return initResult and the third succeeds.
    mStatus result = script.failingInits < 0 || inits <= script.failingInits ? script.initResult
                                                                              : mStatus_NoError;
    if (result == mStatus_NoError)
        record.coreRunning = 1;
    hostName = hostNameOf(script.hostLabel);  // renames count from here
    hostRenames = 0;
    return result;
}

mStatus mDNS_RegisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *name,
                             const domainname *type, const domainname *domain,
                             const domainname *host, mDNSIPPort port, AuthRecord *txtrecord,
                             const mDNSu8 txtinfo[], mDNSu16 txtlen, AuthRecord *SubTypes,
                             mDNSu32 NumSubTypes, mDNSInterfaceID InterfaceID,
                             mDNSServiceCallback *Callback, void *Context, mDNSu32 flags) {
    std::lock_guard<std::mutex> guard(lock);
    std::string instance(reinterpret_cast<const char *>(name->c + 1), name->c[0]);
    note("Register " + instance);
    if (script.onRegister)
        script.onRegister(instance);
    Registration r = {m, sr, std::string(reinterpret_cast<const char *>(name->c), name->c[0] + 1),
                      wire(*type), wire(*domain), host, {port.b[0], port.b[1]}, txtrecord,
                      txtinfo, std::string(reinterpret_cast<const char *>(txtinfo), txtlen),
                      txtlen, SubTypes, NumSubTypes, InterfaceID, Callback, Context, flags,
                      // the entry begins with its ServiceRecordSet; its registered byte follows
                      reinterpret_cast<const mDNSu8 *>(sr)[sizeof(ServiceRecordSet)]};
    // Recorded before the refusal check, so refused registrations are listed too, though they get
    // no ServiceName and no confirmation.
    record.registrations.push_back(r);
    auto refused = script.registerResult.find(instance);
    if (refused != script.registerResult.end() && refused->second != mStatus_NoError)
        return refused->second;
    // <instance>.<type>.<domain>, as given; the type's final zero left out.
    std::string rest = wire(*type);
    // With this zero left in, the joined name would end after the type and lose its domain.
    rest.pop_back();
    rest += wire(*domain);
    fullNames[sr] = withInstance(*name, reinterpret_cast<const mDNSu8 *>(rest.c_str()));
    instanceOf[sr] = instance;
    sr->ServiceName = &fullNames[sr];
    auto confirm = script.confirm.find(instance);
    // An instance the script does not mention is confirmed; an explicit false leaves it
    // unconfirmed.
    if (confirm == script.confirm.end() || confirm->second) {
        pendingConfirmations.emplace_back(sr, Callback);
        if (write(wakeup[1], "x", 1) != 1)
            abort();
    }
    return mStatus_NoError;
}

mStatus mDNS_RenameAndReregisterService(mDNS *, ServiceRecordSet *sr, const domainlabel *newname) {
    std::lock_guard<std::mutex> guard(lock);
    note("Rename " + instanceOf[sr]);
    record.renameNewNames.push_back(newname);
    return script.renameResult;
}

mStatus mDNS_DeregisterService_drt(mDNS *m, ServiceRecordSet *sr, mDNS_Dereg_type drt) {
    mDNSServiceCallback *callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        note("Deregister " + instanceOf[sr] + (drt == mDNS_Dereg_normal ? "" : " (bad kind)"));
        // The search runs on to the end, so the latest registration of this record set supplies
        // the callback. The lock is dropped before calling it because a callback may log, which
        // takes the lock again.
        for (const Registration &r : record.registrations)
            if (r.sr == sr)
                callback = r.callback;
    }
    // The real core reports MemFree before the withdrawal returns.
    if (callback != nullptr)
        callback(m, sr, mStatus_MemFree);
    return mStatus_NoError;
}

void mDNS_StartExit(mDNS *) {
    std::lock_guard<std::mutex> guard(lock);
    note("StartExit");
}

void mDNS_FinalExit(mDNS *) {
    std::lock_guard<std::mutex> guard(lock);
    note("FinalExit");
    // Cleared after note, which would otherwise count this very call as misuse.
    record.coreRunning = 0;
    // Confirmations not yet delivered must not reach a later start. Their bytes stay in the pipe,
    // so the next wait may end at once with nothing due.
    pendingConfirmations.clear();
}

void mDNS_GetReport(mDNS *, mDNS_Report *report) {
    std::lock_guard<std::mutex> guard(lock);
    *report = mDNS_Report{};
    record.reports++;
    if (!record.coreRunning)
        return;  // all zero before Init and after FinalExit, as the core's
    // Points at the live name, so a later renameHost shows through a report already taken.
    report->HostName = &hostName;
    report->HostRenames = hostRenames;
    report->AddressesLeftOut = script.addressesLeftOut;
    report->SendsDropped = sendsDropped;
    report->RecordsDropped = recordsDropped;
    report->HostNameWon = script.hostNameWon;
    snprintf(report->InterfaceNames, sizeof report->InterfaceNames, "%s",
             script.interfaceNames.c_str());
    report->SocketError[0] = script.socketError[0];
    report->SocketError[1] = script.socketError[1];
    if (!script.interfaceReports.empty()) {
        int inits = 0;
        for (const std::string &c : record.calls)
            inits += c == "Init";
        // A running core has at least one Init on record, so the index cannot drop below 0. With
        // four reports, the second Init uses index 1 and a fifth uses index 3.
        const mDNS_Report &r =
            script.interfaceReports[std::min<size_t>(inits, script.interfaceReports.size()) - 1];
        report->InterfacesInUse = r.InterfacesInUse;
        report->AllowedInterfaces = r.AllowedInterfaces;
        report->DeniedInterfaces = r.DeniedInterfaces;
    }
}

mDNSBool mDNSPosixInterfaceInUse(mDNSu32 ifIndex) {
    std::lock_guard<std::mutex> guard(lock);
    record.inUseAsked.push_back(ifIndex);
    return std::find(script.notInUse.begin(), script.notInUse.end(), ifIndex) ==
           script.notInUse.end();
}

void mDNSPosixGetFDSet(mDNS *, int *nfds, fd_set *readfds, struct timeval *timeout) {
    std::lock_guard<std::mutex> guard(lock);
    note("GetFDSet");
    // The caller must pass a fresh descriptor count of 0 and a wait of exactly one second.
    if (*nfds != 0 || timeout->tv_sec != 1 || timeout->tv_usec != 0)
        record.misuse++;
    FD_SET(wakeup[0], readfds);
    *nfds = wakeup[0] + 1;
    timeout->tv_sec = 0;  // the core may shorten the wait to its next event
    timeout->tv_usec = 200 * 1000;
}

void mDNSPosixProcessFDSet(mDNS *m, fd_set *readfds) {
    std::deque<std::pair<ServiceRecordSet *, mDNSServiceCallback *>> due;
    {
        std::lock_guard<std::mutex> guard(lock);
        note("ProcessFDSet");
        if (!FD_ISSET(wakeup[0], readfds))
            record.misuse++;
        char drain[64];
        // One read takes up to 64 bytes, which may cover several confirmations; the queue, not the
        // byte count, says what is due.
        if (read(wakeup[0], drain, sizeof drain) < 0)
            record.misuse++;
        // Taking the whole queue lets the callbacks below run unlocked, and anything registered
        // meanwhile waits for the next turn.
        due.swap(pendingConfirmations);
        for (auto &[sr, callback] : due) {
            auto won = script.wonAs.find(instanceOf[sr]);
            if (won != script.wonAs.end()) {
                domainlabel label = {};
                mdns::wire::makeLabelFromLiteral(&label, won->second.c_str());
                domainname &name = fullNames[sr];
                // The new name is built in full before it replaces the old one, whose type and
                // domain are being read. It is changed in place, so ServiceName already shows it
                // when the callback runs.
                name = withInstance(label, name.c + name.c[0] + 1);
            }
        }
    }
    for (auto &[sr, callback] : due) {
        callback(m, sr, mStatus_NoError);
        // Recorded after the callback, so a test that sees it may rely on
        // the callback having run (the entry itself is read only after a join).
        std::lock_guard<std::mutex> guard(lock);
        // Uses the instance name as registered, so a service won as "A (2)" is still listed as
        // "Confirmed A".
        record.calls.push_back("Confirmed " + instanceOf[sr]);
    }
}

}  // extern "C"
