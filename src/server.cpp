// The advertising server: the registration thread that owns the mDNS core,
// the service registration and status callback, and the address-change
// detector that makes the core start again when an IPv4 address appears.
#include "server.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "mdnsembed.h"

namespace {

// The server's one state record. The byte flags are shared between the main
// thread, the registration thread and the detector without a lock; each is
// read and written as an atomic single byte, afresh at every test.
struct ServerState {
    mDNS mdnsStorage;
    mDNS_PlatformSupport platformStorage;
    uint8_t stopRequested;
    uint8_t ipChangeStop;
    pthread_t ipChangeDetectThread;
    uint8_t bonjourStarted;
    pthread_t bonjourRegistrationThread;
    uint8_t ipChanged;
};

ServerState serverState;

// The server's own threads that have not finished: raised before each is
// created, lowered by each as its last step. Kept beside the state record
// for the tests, which judge the server's threads and no others.
int serverThreadsRunning;

bool flagIsSet(const uint8_t &flag) { return __atomic_load_n(&flag, __ATOMIC_RELAXED) != 0; }
void flagSet(uint8_t &flag) { __atomic_store_n(&flag, 1, __ATOMIC_RELAXED); }
void flagClear(uint8_t &flag) { __atomic_store_n(&flag, 0, __ATOMIC_RELAXED); }

// A pipe whose writing end Server_stop closes: its reading end, in the
// serving loop's select set, then reads as at its end, so that the select
// returns at once rather than at its timeout and the goodbyes leave right
// after the signal. -1 when it could not be made; a stop then waits for the
// timeout.
int stopPipe[2] = {-1, -1};

void threadCreated() { __atomic_add_fetch(&serverThreadsRunning, 1, __ATOMIC_RELAXED); }
void threadFinished() { __atomic_sub_fetch(&serverThreadsRunning, 1, __ATOMIC_RELAXED); }

// A failed thread primitive is a broken invariant: the process stops with a
// message naming the module, the routine and the call.
#define SERVER_CHECK(call, text) VESK_ASSERT((call) == 0, "server", __func__, text)

// The stack of each of the server's two threads. The deepest use measured
// (a painted stack, on x86-64 with glibc, through starts and restarts of the
// core, a peer holding its names, floods of questions, interface and
// address changes, and lines logged to the system log and to a file): 45 KiB
// on the registration thread and 46 KiB on the detector, most of it on
// either to read the interfaces. About twice that, which also leaves room
// for the fatal-signal report on a thread that faults. The C library's
// default (8 MiB with glibc) would keep the daemon from starting under a
// small address-space limit. Sanitizer runtimes take several times as much.
#ifndef __has_feature
#define __has_feature(feature) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
constexpr size_t kThreadStack = 96 * 1024 * kStackScale;

// Creates one of the server's threads with its stack. A thread that cannot
// be created is a broken invariant (the process stops); it is logged first,
// as standard error leads to /dev/null by then.
void createThread(pthread_t *thread, void *(*routine)(void *), const char *caller,
                  const char *call) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);  // fails only below the least stack
    int err = pthread_create(thread, &attr, routine, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0)
        Globals_syslog(LOG_CRIT, "server: %s: %s failed %d (%s)", caller, call, err,
                       strerror(err));
    VESK_ASSERT(err == 0, "server", caller, call);
}

constexpr int kPauseSeconds = 5;
constexpr size_t kReceiveBufferSize = 4096;
constexpr long kMessageHeaderSize = 16;    // struct nlmsghdr
constexpr long kAttributesOffset = 16 + 8; // nlmsghdr + ifaddrmsg
constexpr long kAttributeHeaderSize = 4;   // struct rtattr

long align4(long length) { return (length + 3) & ~3L; }

// Fields are copied out byte-wise: a fuzzer or a test may hand in a buffer
// at any alignment, and MIPS faults on unaligned loads.
uint32_t read32(const uint8_t *p) { uint32_t v; memcpy(&v, p, sizeof v); return v; }
uint16_t read16(const uint8_t *p) { uint16_t v; memcpy(&v, p, sizeof v); return v; }

// Whether the kernel made this address anew, from its IFA_CACHEINFO (at
// attr): the stamps of its creation and of its last update (hundredths of a
// second since boot) are equal for a new address, while a renewal or a
// replacement of one the host holds (new lifetimes, as a DHCP client gives
// it) updates only the second. Without the attribute it counts as new, and
// so does a change within the hundredth of a second the address was made
// in, which can only ask again for the restart its addition asked for.
bool madeAnew(const uint8_t *attr) {
    return read32(attr + kAttributeHeaderSize + 8) == read32(attr + kAttributeHeaderSize + 12);
}

} // namespace

// The messages of one datagram, with the semantics of NLMSG_OK and
// NLMSG_NEXT (netlink(7)), and the attributes of each RTM_NEWADDR message,
// with those of RTA_OK and RTA_NEXT (rtnetlink(7)).
bool ipChangeDatagramAddsAddress(const uint8_t *data, long length) {
    bool found = false;
    long remaining = length;
    while (remaining >= kMessageHeaderSize) {
        // Compared unsigned: on a 32-bit target a long cannot hold every
        // nlmsg_len. Past the test it is at most the remaining length.
        uint32_t length32 = read32(data);
        if (length32 < kMessageHeaderSize || length32 > static_cast<uint32_t>(remaining))
            break;
        long messageLength = static_cast<long>(length32);
        uint16_t type = read16(data + 4);
        if (type == NLMSG_DONE)
            break;
        bool local = false, fresh = true;
        const uint8_t *attr = data + kAttributesOffset;
        long left = messageLength - kAttributesOffset;
        while (type == RTM_NEWADDR && left >= kAttributeHeaderSize) {
            long attrLength = read16(attr);
            if (attrLength < kAttributeHeaderSize || attrLength > left)
                break;
            uint16_t attrType = read16(attr + 2);
            if (attrType == IFA_LOCAL && attrLength == kAttributeHeaderSize + 4)
                local = true;
            if (attrType == IFA_CACHEINFO && attrLength == kAttributeHeaderSize + 16)
                fresh = madeAnew(attr);
            attr += align4(attrLength);
            left -= align4(attrLength);
        }
        // An attribute lies past the ifaddrmsg, so its ifa_index is there.
        if (local && fresh && mDNSPosixInterfaceInUse(read32(data + kMessageHeaderSize + 4)))
            found = true;
        data += align4(messageLength);
        remaining -= align4(messageLength);
    }
    return found;
}

namespace {

void watchAddresses(int sock, uint8_t *buffer) {
    while (!flagIsSet(serverState.ipChangeStop)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        timeval timeout = {1, 0};
        int ready = select(sock + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            int err = errno;
            Globals_syslog(LOG_ERR, "ipChange select error %d (%s)", err, strerror(err));
            return;
        }
        if (ready == 0)
            continue;
        // Only the kernel's messages count: any local process may send a
        // datagram to this socket's port.
        sockaddr_nl from = {};
        socklen_t fromLength = sizeof from;
        ssize_t received = recvfrom(sock, buffer, kReceiveBufferSize, 0,
                                    reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (received >= kMessageHeaderSize && from.nl_pid == 0 &&
            ipChangeDatagramAddsAddress(buffer, received))
            flagSet(serverState.ipChanged);
    }
}

// Why the detector cannot work ("open", "bind" ...), with the error.
void warnNoDetection(const char *what, int err) {
    Globals_syslog(LOG_WARNING, "Could not %s NETLINK_ROUTE, ip-change detection wont work, %d (%s)",
                   what, err, strerror(err));
}

// The address-change detector: listens to the kernel's IPv4 address
// notifications and raises ipChanged when the host gains a new address on an
// interface the core would use.
void *ipChangeDetectThreadRoutine(void *) {
    int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (sock < 0) {
        warnNoDetection("open", errno);
        return nullptr;
    }
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_pid = 0; // the kernel assigns the port
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        warnNoDetection("bind", errno);
        close(sock);
        return nullptr;
    }
    // The receive buffer, for the thread's whole life, on its own stack.
    uint8_t buffer[kReceiveBufferSize] = {};
    watchAddresses(sock, buffer);
    close(sock);
    return nullptr;
}

// A name the core had to change: "Service" or "Host name", then the name
// before and the name it took, each as its length (-1 for all), its bytes
// and a suffix.
constexpr char kRenamed[] =
    "%s \"%.*s%s\" is now \"%.*s%s\": the name is taken on the link";
// The host's name is its label in the "local." domain ("vesk-2.local."): it
// is shown as that label, in a domainlabel's wire form, and this suffix.
constexpr char kLocal[] = ".local.";

// What of the core's report has been logged since its last mDNS_Init.
struct LoggedReport {
    mDNSu32 hostRenames;
    domainlabel hostLabel;  // as the last look saw it
    bool hostNameWon;
    bool addressesLeftOut;
    bool sendsDropped;
    bool recordsDropped;
    bool socketError[2];  // IPv4, IPv6
};
LoggedReport loggedReport;
// The registration thread's own, across starts of the core: the lack of a
// usable interface has been logged and has not ended since; the status of
// the last mDNS_Init, whose failure is logged once until a start succeeds.
bool noInterfaceLogged;
mStatus lastInitStatus;

// The interface lists are the core's (it reads them from the environment):
// lists that leave no usable interface are logged once, and again only after
// an interface was in use in between, so that a daemon cycling with an empty
// directory does not repeat the line every five seconds.
void logInterfaceSelection(const mDNS_Report &report) {
    bool selected = report.AllowedInterfaces != nullptr || report.DeniedInterfaces != nullptr;
    if (report.InterfacesInUse > 0) {
        noInterfaceLogged = false;
    } else if (selected && !noInterfaceLogged) {
        // The variables' names as arguments: the core holds the same
        // strings, and the linker keeps one copy.
        Globals_syslog(LOG_WARNING,
                       "No usable interface for %s=\"%s\" %s=\"%s\"; advertising on none until "
                       "one appears",
                       "VESKMDNS_INTERFACES", report.AllowedInterfaces ? report.AllowedInterfaces : "",
                       "VESKMDNS_DENY_INTERFACES",
                       report.DeniedInterfaces ? report.DeniedInterfaces : "");
        noInterfaceLogged = true;
    }
}

// What the core had to give up ("Not advertising 3 addresses: ..."), once
// per start of the core, when its count first grows.
void logFirstLoss(mDNSu32 count, bool &logged, const char *doing, const char *what) {
    if (count == 0 || logged)
        return;
    logged = true;
    Globals_syslog(LOG_WARNING, "Not %s %lu %s", doing, static_cast<unsigned long>(count), what);
}

// Logs, once each, what the core newly settled on since the last look: the
// host's name after a host-name conflict, addresses left out of a full
// interface, dropped sends and records (each once per start of the core),
// the host name won with the interfaces in use (once per start), and
// interface lists that leave no interface to use. Called once right after mDNS_Init with fresh set, which
// takes the starting point, then after every turn of the serving loop.
void logCoreReport(mDNS *m, bool fresh) {
    mDNS_Report report;
    mDNS_GetReport(m, &report);
    if (fresh) {
        loggedReport = LoggedReport{};
    } else if (report.HostName != nullptr && report.HostRenames != loggedReport.hostRenames) {
        const mDNSu8 *was = loggedReport.hostLabel.c, *now = report.HostName->c;
        Globals_syslog(LOG_INFO, kRenamed, "Host name", was[0], was + 1, kLocal, now[0], now + 1,
                       kLocal);
    }
    if (report.HostName != nullptr) {
        loggedReport.hostRenames = report.HostRenames;
        memcpy(&loggedReport.hostLabel, report.HostName->c, sizeof loggedReport.hostLabel);
    }
    if (report.HostNameWon && !loggedReport.hostNameWon) {
        loggedReport.hostNameWon = true;
        Globals_syslog(LOG_INFO, "Host name \"%.*s%s\" is advertised on %s", report.HostName->c[0],
                       report.HostName->c + 1, kLocal, report.InterfaceNames);
    }
    logFirstLoss(report.AddressesLeftOut, loggedReport.addressesLeftOut, "advertising",
                 "addresses: an interface has more than the core holds");
    // A family the core serves without: another program holds the port.
    for (int i = 0; i < 2; i++) {
        int err = report.SocketError[i];
        if (err != 0 && !loggedReport.socketError[i]) {
            loggedReport.socketError[i] = true;
            Globals_syslog(LOG_WARNING, "Could not open UDP port 5353 for IPv%d, %d (%s)",
                           4 + 2 * i, err, strerror(err));
        }
    }
    logFirstLoss(report.SendsDropped, loggedReport.sendsDropped, "sending",
                 "datagrams: no room in a send buffer");
    logFirstLoss(report.RecordsDropped, loggedReport.recordsDropped, "sending",
                 "records: each larger than a packet");
    logInterfaceSelection(report);
}

// Logs what the core reports of a service it confirms: the name it settled
// on when the core had to change it (its first label differs from the name
// registered), and, once per start of the core, the service as published.
void logServiceName(const config_entry *entry, const ServiceRecordSet *sr) {
    if (sr->ServiceName == nullptr)
        return;
    const mDNSu8 *won = sr->ServiceName->c;
    int length = won[0];
    const char *text = reinterpret_cast<const char *>(won + 1);
    // Written whole up to its length (the name is never null here), so not
    // zeroed first.
    domainlabel asked;
    MakeDomainLabelFromLiteralString(&asked, entry->name);
    if (memcmp(won, asked.c, asked.c[0] + 1u) != 0)
        Globals_syslog(LOG_INFO, kRenamed, "Service", -1, entry->name, "", length, text, "");
    if (!entry->registered)
        Globals_syslog(LOG_INFO, "Service \"%.*s\" on %s port %u is advertised", length, text,
                       entry->type, static_cast<unsigned>(entry->port));
}

// Reports what the core says about one registration. The ServiceRecordSet is
// the entry's first member, so its address is the entry's address.
void bonjourServiceCallback(mDNS *m, ServiceRecordSet *sr, mStatus result) {
    config_entry *entry = reinterpret_cast<config_entry *>(sr);
    switch (result) {
    case mStatus_NoError:
        // What the core settled on first (the host name won, perhaps under a
        // new name, in the same wake), then the service.
        logCoreReport(m, false);
        logServiceName(entry, sr);
        entry->registered = 1;
        break;
    case mStatus_NameConflict: {
        // The core picks the next name itself (RFC 6762 section 9).
        mStatus err = mDNS_RenameAndReregisterService(m, sr, nullptr);
        if (err != mStatus_NoError)
            Globals_syslog(LOG_ERR, "Error %d renaming %s service", err, entry->name);
        break;
    }
    case mStatus_MemFree:
        break;
    default:
        // The name goes out in the core's wire form, up to its first zero byte.
        Globals_syslog(LOG_WARNING, "mdns callback: %##s Unknown Status %ld",
                       reinterpret_cast<const char *>(sr->ServiceName), static_cast<long>(result));
        break;
    }
}

// Hands one entry to the core. Returns 0 when the core took the registration
// on (the outcome comes later through the callback), else the core's status.
mStatus registerBonjourService(config_entry *entry) {
    // Zeroed (all three at once), so that a name that does not convert
    // reaches the core as an empty name, which it refuses, rather than as
    // stack garbage.
    struct {
        domainlabel name;
        domainname type, domain;
    } names = {};
    domainlabel &name = names.name;
    domainname &type = names.type, &domain = names.domain;
    MakeDomainLabelFromLiteralString(&name, entry->name);
    MakeDomainNameFromDNSNameString(&type, entry->type);
    MakeDomainNameFromDNSNameString(&domain, entry->domain);
    if (entry->txtLength == 0)
        entry->txtData[0] = 0;
    mDNSIPPort port;
    port.b[0] = static_cast<mDNSu8>(entry->port >> 8);
    port.b[1] = static_cast<mDNSu8>(entry->port);
    mStatus err = mDNS_RegisterService(
        &serverState.mdnsStorage, &entry->serviceRecord, &name, &type, &domain, nullptr, port,
        nullptr, reinterpret_cast<const mDNSu8 *>(entry->txtData),
        static_cast<mDNSu16>(entry->txtLength), nullptr, 0, mDNSInterface_Any,
        bonjourServiceCallback, nullptr, 0);
    if (err != mStatus_NoError)
        Globals_syslog(LOG_ERR, "There was an error registering service %s (%ld)", entry->name,
                       static_cast<long>(err));
    return err;
}

// Registers every entry in list order; true when the core accepted any.
bool registerAll() {
    bool anyAccepted = false;
    for (config_entry *entry = config_entry_list; entry != nullptr; entry = entry->next) {
        entry->registered = 0;
        if (registerBonjourService(entry) == mStatus_NoError)
            anyAccepted = true;
    }
    return anyAccepted;
}

// Serves the core's sockets until a stop or an address change, or until
// select fails for another reason than a signal.
void serveCore() {
    mDNS *m = &serverState.mdnsStorage;
    while (!flagIsSet(serverState.stopRequested) && !flagIsSet(serverState.ipChanged)) {
        int nfds = 0;
        fd_set readfds;
        FD_ZERO(&readfds);
        timeval timeout = {1, 0};
        mDNSPosixGetFDSet(m, &nfds, &readfds, &timeout);
        int stop = stopPipe[0];
        if (stop >= 0) {
            FD_SET(stop, &readfds);
            if (stop >= nfds)
                nfds = stop + 1;
        }
        int ready = select(nfds, &readfds, nullptr, nullptr, &timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (stop >= 0 && FD_ISSET(stop, &readfds))
            return;
        if (ready > 0)
            mDNSPosixProcessFDSet(m, &readfds);
        logCoreReport(m, false);
    }
}

// Withdraws what the core confirmed; unconfirmed entries were never public.
void withdrawAll() {
    for (config_entry *entry = config_entry_list; entry != nullptr; entry = entry->next) {
        if (entry->registered)
            mDNS_DeregisterService_drt(&serverState.mdnsStorage, &entry->serviceRecord,
                                       mDNS_Dereg_normal);
    }
}

// Five one-second sleeps, so a stop is seen within a second. True when the
// pause ran to its end, false on a stop.
bool pauseBeforeRestart() {
    for (int i = 0; i < kPauseSeconds; i++) {
        if (flagIsSet(serverState.stopRequested))
            return false;
        sleep(1);
    }
    return true;
}

// One cycle: initialise, register, serve, withdraw, shut down. A core that
// cannot be initialised (no socket on UDP port 5353 for either family) is
// tried again after the pause, as a daemon that ran on without advertising
// would look healthy to its service manager.
void runCycle() {
    mDNS *m = &serverState.mdnsStorage;
    mStatus err = mDNS_Init(m, &serverState.platformStorage, nullptr, 0, 1, nullptr, nullptr);
    if (err != lastInitStatus && err != mStatus_NoError)
        Globals_syslog(LOG_ERR, "Error %d initializing the mDNS system", err);
    lastInitStatus = err;
    if (err != mStatus_NoError)
        return;
    flagClear(serverState.ipChanged);
    logCoreReport(m, true);
    if (config_entry_list != nullptr) {
        if (registerAll()) {
            serveCore();
            if (flagIsSet(serverState.ipChanged) && !flagIsSet(serverState.stopRequested))
                Globals_syslog(LOG_INFO, "New IPv4 address: withdrawing the services and "
                                         "restarting in %d seconds", kPauseSeconds);
        }
        withdrawAll();
    }
    mDNS_StartExit(m);
    mDNS_FinalExit(m);
}

// The detector as the registration thread starts it.
void *detectorThread(void *) {
    ipChangeDetectThreadRoutine(nullptr);
    threadFinished();
    return nullptr;
}

// The registration thread: owns the core and runs its cycles until a stop.
void *internalBonjourThreadRoutine(void *) {
    flagSet(serverState.bonjourStarted);
    threadCreated();
    createThread(&serverState.ipChangeDetectThread, detectorThread, __func__,
                 "pthread_create(&serverState.ipChangeDetectThread)");
    while (!flagIsSet(serverState.stopRequested)) {
        runCycle();
        if (!pauseBeforeRestart())
            break;
    }
    flagSet(serverState.ipChangeStop);
    SERVER_CHECK(pthread_join(serverState.ipChangeDetectThread, nullptr),
                 "pthread_join(serverState.ipChangeDetectThread)");
    threadFinished();
    return nullptr;
}

void runBonjour() {
    if (pipe(stopPipe) != 0)
        stopPipe[0] = stopPipe[1] = -1;
    threadCreated();
    createThread(&serverState.bonjourRegistrationThread, internalBonjourThreadRoutine, __func__,
                 "pthread_create(&serverState.bonjourRegistrationThread)");
}

// True once runBonjour has stored a thread handle: no Linux C library hands
// out a thread id of zero (a pointer with musl, a number with glibc), and
// the record starts all zero.
bool registrationThreadCreated() { return serverState.bonjourRegistrationThread != pthread_t(); }

// The thread may not have run its first step yet when a stop comes early, so
// the join does not wait for bonjourStarted: a created thread can be joined
// before it begins, and it will see stopRequested at its first test.
void closeIfOpen(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void shutdownBonjour() {
    flagSet(serverState.stopRequested);
    closeIfOpen(stopPipe[1]);
    if (flagIsSet(serverState.bonjourStarted) || registrationThreadCreated())
        SERVER_CHECK(pthread_join(serverState.bonjourRegistrationThread, nullptr),
                     "pthread_join(serverState.bonjourRegistrationThread)");
    closeIfOpen(stopPipe[0]);
}

} // namespace

int Server_start(void) {
    runBonjour();
    return 1;
}

void Server_stop(void) { shutdownBonjour(); }
