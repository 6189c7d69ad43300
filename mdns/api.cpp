// The library's C interface (include/mdnsembed.h) over the engine and the
// POSIX platform. Checks every argument before the engine sees it, so bad
// input gets a status and never a crash.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "engine/engine.h"
#include "core_limits.h"
#include "posix/clock.h"
#include "posix/platform.h"
#include "wire/name.h"

using mdns::Engine;
using mdns::posix::Platform;

namespace {

// The core's own diagnostics: rare events at start, on standard error,
// tagged with the program's name.
void diagnose(const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s: mdns: %s\n", ProgramName, text);
}

Platform *platformOf(mDNS *m) {
    if (!m) return nullptr;
    auto *p = static_cast<Platform *>(mdns::engineOf(m)->platformData);
    return p && p->isOpen() ? p : nullptr;
}

// The first label of the system's host name. An empty name or "localhost"
// would clash with every other unconfigured device, so those get a name made
// once per process from random bytes.
void hostLabel(char *out, size_t size, mdns::posix::SystemRandom &random) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) name[0] = 0;
    size_t n = strcspn(name, ".");
    name[n < size ? n : size - 1] = 0;
    if (name[0] && strcasecmp(name, "localhost") != 0) {
        memcpy(out, name, strlen(name) + 1);
        return;
    }
    static char generated[16];
    if (!generated[0]) {
        uint8_t b[3];
        random.fill(b, sizeof b);
        static const char hex[] = "0123456789abcdef";
        memcpy(generated, "device-", 7);
        for (int i = 0; i < 3; ++i) {
            generated[7 + 2 * i] = hex[b[i] >> 4];
            generated[8 + 2 * i] = hex[b[i] & 15];
        }
    }
    memcpy(out, generated, strlen(generated) + 1);
}

// RFC 6763 7: "_name._tcp" or "_name._udp", the name 1-15 bytes after the
// underscore, and nothing more.
bool validServiceType(const domainname *type) {
    const uint8_t *t = type->c;
    if (t[0] < 2 || t[0] > 16 || t[1] != '_') return false;
    const uint8_t *proto = t + 1 + t[0];
    if (proto[0] != 4 || proto[5] != 0) return false;
    return proto[1] == '_' && (strncasecmp(reinterpret_cast<const char *>(proto + 2), "tcp", 3) == 0 ||
                               strncasecmp(reinterpret_cast<const char *>(proto + 2), "udp", 3) == 0);
}

// A wire name that ends within its 256 bytes, with no label over 63.
bool wellFormedName(const domainname *name) {
    size_t i = 0;
    while (i < sizeof name->c && name->c[i] != 0) {
        if (name->c[i] > mdns::limits::kMaxLabel) return false;
        i += 1 + name->c[i];
    }
    return i < sizeof name->c;
}

// An instance name of 1-63 bytes of UTF-8 text without control characters
// (RFC 6763 4.1.1): such bytes would reach every browser on the link and
// any log or screen that shows the name.
bool validLabel(const domainlabel *label) {
    return label->c[0] >= 1 && label->c[0] <= mdns::limits::kMaxLabel &&
           mdns::wire::validInstanceLabel(label->c);
}

// TXT data is a run of length-prefixed strings that must end exactly at txtlen.
mStatus checkTxt(const mDNSu8 *txt, mDNSu16 len) {
    if (len == 0) return mStatus_NoError;
    if (!txt) return mStatus_BadParamErr;
    if (len > mdns::limits::kMaxTxtData) return mStatus_TxtTooLongErr;
    size_t i = 0;
    while (i < len) i += 1 + txt[i];
    return i == len ? mStatus_NoError : mStatus_BadParamErr;
}

mStatus checkService(const domainlabel *name, const domainname *type, const domainname *domain) {
    if (!name || !type || !domain) return mStatus_BadParamErr;
    if (!validLabel(name) || !wellFormedName(type) || !wellFormedName(domain) ||
        !validServiceType(type))
        return mStatus_Invalid;
    // <instance>.<type>.<domain> must fit 255 bytes in wire form.
    size_t full = 1 + name->c[0] + mdns::wire::nameLength(type->c) - 1 +
                  mdns::wire::nameLength(domain->c);
    return full <= mdns::limits::kMaxName ? mStatus_NoError : mStatus_Invalid;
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
        diagnose("no socket on UDP port 5353: %s", strerror(err));
        return mStatus_NoSocketErr;
    }
    // The interfaces first, before the engine hears of them (with none usable
    // yet this finds nothing; the re-reads in mDNSPosixGetFDSet pick them up
    // as they appear). One family alone serves the link, but not when the
    // other has addresses here: its socket failing (another program holding
    // port 5353 unshared) would leave every peer of that family unanswered.
    mdns::Time now = mdns::posix::monotonicNow();
    platform->rescan(now);
    if (int family = platform->familyWithoutSocket()) {
        diagnose("no IPv%d socket on UDP port 5353, though IPv%d addresses are in use: %s",
                 family, family, strerror(platform->socketError(family)));
        platform->close();
        return mStatus_NoSocketErr;
    }
    if (!platform->hasSocket(4)) diagnose("no IPv4 socket; IPv6 only");
    if (!platform->hasSocket(6)) diagnose("no IPv6 socket; IPv4 only");
    Engine *engine = mdns::createEngine(m);
    engine->platformData = platform;
    char label[mdns::limits::kMaxLabel + 1];
    hostLabel(label, sizeof label, platform->random);
    engine->init(m, &platform->sink, &platform->random, label, AdvertiseLocalAddresses != 0,
                 now);
    platform->attach(engine, now);
    if (Callback) Callback(m, mStatus_NoError);
    return mStatus_NoError;
}

MDNS_API mDNSu8 *MakeDomainLabelFromLiteralString(domainlabel *label, const char *cstr) {
    return mdns::wire::makeLabelFromLiteral(label, cstr);
}

MDNS_API mDNSu8 *MakeDomainNameFromDNSNameString(domainname *name, const char *cstr) {
    return mdns::wire::makeNameFromPresentation(name, cstr);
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
    if (host || txtrecord || SubTypes || NumSubTypes) return mStatus_UnsupportedErr;
    if (flags) return mStatus_BadFlagsErr;
    mStatus err = checkService(name, type, domain);
    if (err == mStatus_NoError) err = checkTxt(txtinfo, txtlen);
    if (err != mStatus_NoError) return err;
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
    return mdns::engineOf(m)->registerService(sr, params, mdns::posix::monotonicNow());
}

MDNS_API mStatus mDNS_RenameAndReregisterService(mDNS *m, ServiceRecordSet *sr,
                                                 const domainlabel *newname) {
    if (!m || !sr) return mStatus_BadParamErr;
    if (!platformOf(m)) return mStatus_NotInitializedErr;
    if (newname && !validLabel(newname)) return mStatus_Invalid;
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
    mdns::Time current = mdns::Time(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    if (wait < current) {
        timeout->tv_sec = time_t(wait / 1000000);
        timeout->tv_usec = suseconds_t(wait % 1000000);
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
