// The library's C interface (include/mdnsembed.h) over the engine and the
// POSIX platform. Checks every argument before the engine sees it, so bad
// input gets a status and never a crash.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

#include "engine/engine.h"
#include "posix/clock.h"
#include "posix/platform.h"

using mdns::Engine;
using mdns::posix::Platform;

namespace {

// The core's one diagnostic, on standard error, tagged with the program's
// name: why it cannot start.
void diagnoseNoSocket(int err) {
    fprintf(stderr, "%s: mdns: no socket on UDP port 5353: %s\n", ProgramName, strerror(err));
}

Platform *platformOf(mDNS *m) {
    if (!m) return nullptr;
    auto *p = static_cast<Platform *>(mdns::engineOf(m)->platformData);
    return p && p->isOpen() ? p : nullptr;
}

}  // namespace

extern "C" {

// Every interface: the only value the daemon passes.
const mDNSInterfaceID mDNSInterface_Any = nullptr;

MDNS_API mStatus mDNS_Init(mDNS *m, mDNS_PlatformSupport *p, CacheEntity *, mDNSu32,
                           mDNSBool AdvertiseLocalAddresses, mDNSCallback *Callback,
                           void *) {
    if (!m || !p) return mStatus_BadParamErr;
    if (reinterpret_cast<Platform *>(p->opaque.bytes)->isOpen()) return mStatus_BadStateErr;
    int err = 0;
    Platform *platform = Platform::open(p, &err);
    if (!platform) {
        diagnoseNoSocket(err);
        return mStatus_NoSocketErr;
    }
    // The interfaces first, before the engine hears of them (with none usable
    // yet this finds nothing; the re-reads in mDNSPosixGetFDSet pick them up
    // as they appear). A family without a socket (another program holding
    // port 5353 unshared) is left out and tried again at each re-read; the
    // report says why, for the caller's log.
    mdns::Time now = mdns::posix::monotonicNow();
    platform->rescan(now);
    Engine *engine = mdns::createEngine(m);
    engine->platformData = platform;
    // The first label of the system's host name, whole: the engine makes
    // the host's label of it. The name is uname's node name, as gethostname
    // gives it (without gethostname's copy, which the static daemon would
    // carry for this one use); the kernel ends it with a NUL.
    struct utsname system;
    char *label = system.nodename;
    if (uname(&system) != 0) label[0] = 0;
    if (char *dot = strchr(label, '.')) *dot = 0;
    engine->init(m, &platform->sink, &platform->random, label, AdvertiseLocalAddresses != 0,
                 now);
    platform->attach(engine, now);
    if (Callback) Callback(m, mStatus_NoError);
    return mStatus_NoError;
}

MDNS_API mStatus mDNS_RegisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *name,
                                      const domainname *type, const domainname *domain,
                                      const domainname *host, mDNSIPPort port,
                                      AuthRecord *txtrecord, const mDNSu8 txtinfo[],
                                      mDNSu16 txtlen, AuthRecord *SubTypes,
                                      mDNSu32 NumSubTypes, mDNSInterfaceID InterfaceID,
                                      mDNSServiceCallback *Callback, void *Context,
                                      mDNSu32 flags) {
    if (!m || !sr) return mStatus_BadParamErr;
    Platform *platform = platformOf(m);
    if (!platform) return mStatus_NotInitializedErr;
    if (platform->exited) return mStatus_BadStateErr;
    if (host || txtrecord) return mStatus_UnsupportedErr;
    if (flags) return mStatus_BadFlagsErr;
    // The engine checks the names and the TXT data.
    mdns::ServiceParams params;
    params.name = name;
    params.type = type;
    params.domain = domain;
    params.port = port;
    params.txt = txtinfo;
    params.txtLen = txtlen;
    params.interface = InterfaceID;
    params.callback = Callback;
    params.context = Context;
    params.subtypes = SubTypes;
    params.numSubtypes = NumSubTypes;
    return mdns::engineOf(m)->registerService(sr, params, mdns::posix::monotonicNow());
}

MDNS_API mStatus mDNS_RenameAndReregisterService(mDNS *m, ServiceRecordSet *sr,
                                                 const domainlabel *newname) {
    if (!m || !sr) return mStatus_BadParamErr;
    if (!platformOf(m)) return mStatus_NotInitializedErr;
    return mdns::engineOf(m)->renameAndReregister(sr, newname, mdns::posix::monotonicNow());
}

MDNS_API mStatus mDNS_DeregisterService_drt(mDNS *m, ServiceRecordSet *sr, mDNS_Dereg_type) {
    if (!m || !sr) return mStatus_BadParamErr;
    if (!platformOf(m)) return mStatus_NotInitializedErr;
    return mdns::engineOf(m)->deregisterService(sr, mdns::posix::monotonicNow());
}

MDNS_API void mDNS_StartExit(mDNS *m) {
    Platform *platform = platformOf(m);
    if (!platform || platform->exited) return;
    mdns::engineOf(m)->exit(mdns::posix::monotonicNow());
    platform->exited = true;
}

MDNS_API void mDNS_FinalExit(mDNS *m) {
    Platform *platform = platformOf(m);
    if (!platform) return;
    // Without a StartExit before, the goodbyes are still due.
    mDNS_StartExit(m);
    platform->close();
    mdns::engineOf(m)->platformData = nullptr;
}

MDNS_API void mDNS_GetReport(mDNS *m, mDNS_Report *report) {
    if (!report) return;
    *report = mDNS_Report{};
    const Platform *platform = platformOf(m);
    if (!platform) return;
    const Engine *engine = mdns::engineOf(m);
    report->HostName = reinterpret_cast<const domainname *>(engine->hostName());
    report->HostRenames = engine->hostRenames();
    report->InterfacesInUse = mDNSu32(platform->interfacesInUse());
    report->AllowedInterfaces = platform->filter().allowed();
    report->DeniedInterfaces = platform->filter().denied();
    report->AddressesLeftOut = engine->addressesLeftOut();
    report->SendsDropped = platform->sendsDropped;
    report->RecordsDropped = engine->droppedRecords();
    report->HostNameWon = engine->hostNameWon();
    static_assert(mdns::limits::kMaxInterfaces * sizeof(mdns::InterfaceConfig::name) <=
                      MDNS_INTERFACE_NAMES_SIZE,
                  "every name, with its separator or the final NUL, fits");
    char *out = report->InterfaceNames;
    const mdns::posix::InterfaceList &inUse = platform->inUse();
    for (int i = 0; i < inUse.count; i++) {
        if (i > 0) *out++ = ' ';
        size_t n = strlen(inUse.ifs[i].name);
        memcpy(out, inUse.ifs[i].name, n);  // the report was zeroed: the NUL is there
        out += n;
    }
    report->SocketError[0] = platform->socketError(4);
    report->SocketError[1] = platform->socketError(6);
}

MDNS_API mDNSBool mDNSPosixInterfaceInUse(mDNSu32 ifIndex) {
    mdns::posix::InterfaceFilter filter;
    filter.loadEnvironment();
    if (!filter.active()) return 1;
    mdns::posix::InterfaceList list;
    if (!mdns::posix::readInterfaces(list, &filter)) return 1;  // cannot tell: it may be
    for (int i = 0; i < list.count; ++i)
        if (list.ifs[i].index == ifIndex) return 1;
    return 0;
}

MDNS_API void mDNSPosixGetFDSet(mDNS *m, int *nfds, fd_set *readfds, struct timeval *timeout) {
    Platform *platform = platformOf(m);
    if (!platform || !nfds || !readfds) return;
    mdns::Time now = mdns::posix::monotonicNow();
    if (platform->rescanDue(now)) platform->rescan(now);
    // The caller selects and calls ProcessFDSet only when a socket is ready,
    // so the timed work (probes, announcements, delayed answers) runs here.
    mdns::engineOf(m)->run(now);
    platform->addToFdSet(nfds, readfds);
    if (!timeout) return;
    mdns::Time wait = platform->nextEvent() - now;
    if (wait < 0) wait = 0;
    mdns::Time current = mdns::Time(timeout->tv_sec) * mdns::kSecond + timeout->tv_usec;
    if (wait < current) {
        mdns::Quotient ms = mdns::divide(wait, mdns::kMs);
        mdns::Quotient s = mdns::divide(ms.quot, mdns::kMsPerSecond);
        timeout->tv_sec = time_t(s.quot);
        timeout->tv_usec = suseconds_t(s.rem * mdns::kMs + ms.rem);
    }
}

MDNS_API void mDNSPosixProcessFDSet(mDNS *m, fd_set *readfds) {
    Platform *platform = platformOf(m);
    if (!platform || !readfds) return;
    mdns::Time now = mdns::posix::monotonicNow();
    platform->process(readfds, now);
    // Answers made of unique records are due at once (RFC 6762 6).
    mdns::engineOf(m)->run(mdns::posix::monotonicNow());
}

}  // extern "C"
