/* The mDNS core library (libmdnsembed.so): the C interface the daemon uses.
 *
 * The storage types are opaque blocks of fixed size that the caller provides;
 * the core keeps its state inside them and static assertions in the core make
 * sure they are large enough. All calls come from one thread; the core takes
 * no lock and starts no thread. Callbacks run only inside the core's calls. */
#ifndef MDNSEMBED_H
#define MDNSEMBED_H

#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MDNS_BUILDING_LIBRARY)
#define MDNS_API __attribute__((visibility("default")))
#else
#define MDNS_API
#endif

typedef uint8_t mDNSu8;
typedef uint16_t mDNSu16;
typedef uint32_t mDNSu32;
typedef int32_t mDNSs32;
typedef int mDNSBool;

/* Status codes: signed 32-bit. */
typedef mDNSs32 mStatus;
enum {
    mStatus_NoError = 0,
    mStatus_UnknownErr = -65537,      /* unexpected internal failure */
    mStatus_NoSuchNameErr = -65538,
    mStatus_NoMemoryErr = -65539,     /* no room left in the core's storage */
    mStatus_BadParamErr = -65540,     /* a null or malformed argument */
    mStatus_BadReferenceErr = -65541, /* a record set the core does not hold */
    mStatus_BadStateErr = -65542,     /* the call does not fit the current state */
    mStatus_BadFlagsErr = -65543,
    mStatus_UnsupportedErr = -65544,  /* e.g. separate TXT storage or another host */
    mStatus_NotInitializedErr = -65545,
    mStatus_AlreadyRegistered = -65547,
    mStatus_NameConflict = -65548,
    mStatus_Invalid = -65549,         /* a malformed service type or name */
    mStatus_BadInterfaceErr = -65552,
    mStatus_NoSocketErr = -65560,     /* no socket on UDP port 5353 for either family
                                         (another program holds the port unshared) */
    mStatus_TxtTooLongErr = -65561,   /* TXT data larger than the record holds */
    mStatus_MemFree = -65792
};

/* A DNS label in wire form: a length byte (0..63) followed by the bytes. */
#define MAX_DOMAIN_LABEL 63
typedef struct { mDNSu8 c[64]; } domainlabel;

/* A DNS name in wire form: labels one after another, ended by a zero length. */
#define MAX_DOMAIN_NAME 256
typedef struct { mDNSu8 c[256]; } domainname;

/* A port in network byte order. */
typedef union { mDNSu8 b[2]; mDNSu16 NotAnInteger; } mDNSIPPort;

/* Interface identifiers; mDNSInterface_Any means every interface. */
typedef struct mDNSInterfaceID_dummystruct { void *dummy; } *mDNSInterfaceID;
extern MDNS_API const mDNSInterfaceID mDNSInterface_Any;

/* Defined by the program that links the core ("veskmdnsd" for the daemon);
 * the core tags its own diagnostics with it. */
extern const char ProgramName[];

/* Sizes of the caller-provided storage (bytes). The core's state takes less
 * room with 32-bit pointers, as on the devices. Most of it is the table of
 * the host's addresses: 16 interfaces of 32 addresses, each with its two
 * records. */
#if UINTPTR_MAX > 0xFFFFFFFFu
#define MDNS_STORAGE_SIZE (196 * 1024)
#else
#define MDNS_STORAGE_SIZE (156 * 1024)
#endif
#define MDNS_PLATFORM_STORAGE_SIZE (12 * 1024)
#define MDNS_SERVICE_STORAGE_SIZE (2 * 1024 + 256)

typedef struct mDNS_struct {
    union { mDNSu8 bytes[MDNS_STORAGE_SIZE]; void *align_p; uint64_t align_u; } opaque;
} mDNS;

typedef struct mDNS_PlatformSupport_struct {
    union { mDNSu8 bytes[MDNS_PLATFORM_STORAGE_SIZE]; void *align_p; uint64_t align_u; } opaque;
} mDNS_PlatformSupport;

/* One registered service. The caller owns the storage and may reuse it once
 * the core has reported mStatus_MemFree, or after mDNS_FinalExit. */
typedef struct ServiceRecordSet_struct ServiceRecordSet;
typedef void mDNSServiceCallback(mDNS *m, ServiceRecordSet *sr, mStatus result);

struct ServiceRecordSet_struct {
    /* The service's full name in wire form (the SRV record's owner name),
     * valid while the service is registered. The one field the daemon reads. */
    const domainname *ServiceName;
    union { mDNSu8 bytes[MDNS_SERVICE_STORAGE_SIZE]; void *align_p; uint64_t align_u; } opaque;
};

/* One subtype of a service (RFC 6763 7.1), in an array passed to
 * mDNS_RegisterService: browsers that ask for "<subtype>._sub.<type>.<domain>"
 * find the service alone among those of its type. The caller sets SubType to
 * the subtype's label ("_printer", as MakeDomainLabelFromLiteralString makes
 * it: 1 to 63 bytes); the storage is the core's, and must stay as it is, from
 * the registration until the service's mStatus_MemFree (or mDNS_FinalExit).
 * The daemon passes none. */
#define MDNS_AUTHRECORD_STORAGE_SIZE (512 + 64)
typedef struct AuthRecord_struct {
    domainlabel SubType;
    union { mDNSu8 bytes[MDNS_AUTHRECORD_STORAGE_SIZE]; void *align_p; uint64_t align_u; } opaque;
} AuthRecord;

/* A cache type that the daemon only ever passes as null. */
typedef struct CacheEntity_struct CacheEntity;
typedef void mDNSCallback(mDNS *m, mStatus result);

/* Deregistration kinds; the daemon passes 0. */
typedef enum { mDNS_Dereg_normal = 0, mDNS_Dereg_rapid = 1, mDNS_Dereg_conflict = 2,
               mDNS_Dereg_repeat = 3 } mDNS_Dereg_type;

/* Opens the sockets on every usable interface, publishes the host's address
 * records and starts probing the host name. Works again on the same storage
 * after mDNS_FinalExit. Fails (mStatus_NoSocketErr) only when port 5353
 * cannot be opened for either family. A family whose socket cannot be opened
 * is left out (mDNS_Report says why) and tried again at each later read of
 * the interfaces (every few seconds, and at each change the kernel reports).
 *
 * The interfaces used are those up, multicast-capable and with an address,
 * as chosen by two environment variables read here, each a list of
 * interface names separated by blanks or commas: VESKMDNS_INTERFACES (only
 * these; one that appears later is taken then) and VESKMDNS_DENY_INTERFACES
 * (never these, even when also allowed). With either set, loopback is never
 * used; with both unset or blank, every interface is. Datagrams arriving on
 * an interface not in use are ignored. */
MDNS_API mStatus mDNS_Init(mDNS *m, mDNS_PlatformSupport *p, CacheEntity *rrcachestorage,
                           mDNSu32 rrcachesize, mDNSBool AdvertiseLocalAddresses,
                           mDNSCallback *Callback, void *Context);

/* The text as one literal label, at most 63 bytes, cut at a UTF-8 boundary.
 * Returns a pointer past the label's last byte, or null for a null argument. */
MDNS_API mDNSu8 *MakeDomainLabelFromLiteralString(domainlabel *label, const char *cstr);

/* Dotted presentation form ("_ipp._tcp", "local.") with \. \\ \DDD escapes into
 * wire form. Returns a pointer past the name's final zero, or null when a label
 * is over 63 bytes, the name over 255 bytes, or an escape is malformed. */
MDNS_API mDNSu8 *MakeDomainNameFromDNSNameString(domainname *name, const char *cstr);

/* Registers a service. Label and names are copied during the call; the record
 * set and the subtypes (NumSubTypes AuthRecords, at most 16, each label once)
 * stay the caller's. A separate TXT record (txtrecord) and another host (host)
 * are not supported. Returns 0 when accepted (the outcome arrives through the
 * callback) or a non-zero status for bad input. */
MDNS_API mStatus mDNS_RegisterService(mDNS *m, ServiceRecordSet *sr,
                                      const domainlabel *name, const domainname *type,
                                      const domainname *domain, const domainname *host,
                                      mDNSIPPort port, AuthRecord *txtrecord,
                                      const mDNSu8 txtinfo[], mDNSu16 txtlen,
                                      AuthRecord *SubTypes, mDNSu32 NumSubTypes,
                                      mDNSInterfaceID InterfaceID,
                                      mDNSServiceCallback *Callback, void *Context,
                                      mDNSu32 flags);

/* Picks the next name ("Name (2)", "Name (3)" ...) when newname is null, and
 * probes again. */
MDNS_API mStatus mDNS_RenameAndReregisterService(mDNS *m, ServiceRecordSet *sr,
                                                 const domainlabel *newname);

/* Withdraws a service: its goodbyes are on the wire when the call returns, and
 * mStatus_MemFree has been reported. */
MDNS_API mStatus mDNS_DeregisterService_drt(mDNS *m, ServiceRecordSet *sr,
                                            mDNS_Dereg_type drt);

/* Shutting down: StartExit sends the goodbyes of everything still registered;
 * FinalExit closes every socket and drops every pointer into caller storage. */
MDNS_API void mDNS_StartExit(mDNS *m);
MDNS_API void mDNS_FinalExit(mDNS *m);

/* Room for the names of every interface the core can serve (16 of at most
 * 15 bytes), one space apart. */
#define MDNS_INTERFACE_NAMES_SIZE 256

/* What the core has settled on or had to give up, for its caller's log. Read
 * it after any call into the core; the pointers stay valid until the next
 * call. Before mDNS_Init and after mDNS_FinalExit every field is zero. */
typedef struct {
    const domainname *HostName;  /* "<host>.local." as probed and announced, after renames */
    mDNSu32 HostRenames;         /* renames after host-name conflicts since mDNS_Init */
    mDNSu32 InterfacesInUse;     /* interfaces the core serves now */
    /* The interface selection that mDNS_Init read from VESKMDNS_INTERFACES
     * (allowed) and VESKMDNS_DENY_INTERFACES (denied): the names one space
     * apart, " ..." after a list too long to keep (no interface is then
     * used); null for a list that is unset or blank. */
    const char *AllowedInterfaces;
    const char *DeniedInterfaces;
    /* The most of the host's addresses left out at one time since mDNS_Init,
     * because an interface had more than the core holds for one (32); IPv4
     * addresses and the IPv6 link-local one are kept before the others. */
    mDNSu32 AddressesLeftOut;
    /* Since mDNS_Init: datagrams not sent because a socket's send buffer had
     * no room, and records not sent because one alone is larger than a
     * packet of its link. */
    mDNSu32 SendsDropped;
    mDNSu32 RecordsDropped;
    /* The host name has been won on a link (probed, and announced there). */
    mDNSBool HostNameWon;
    /* The names of the InterfacesInUse, one space apart. */
    char InterfaceNames[MDNS_INTERFACE_NAMES_SIZE];
    /* Why the IPv4 ([0]) and the IPv6 ([1]) socket on UDP port 5353 could
     * not be opened, an errno value (EADDRINUSE: another program holds the
     * port without sharing it); 0 while that socket is open. */
    mDNSs32 SocketError[2];
} mDNS_Report;
MDNS_API void mDNS_GetReport(mDNS *m, mDNS_Report *report);

/* Whether the interface of this index is one the core would use: with
 * VESKMDNS_INTERFACES or VESKMDNS_DENY_INTERFACES set, one they select that
 * is up, can multicast and has an address (never loopback); with neither,
 * every interface. Reads the lists and asks the kernel afresh; takes no mDNS
 * and touches no state of the core, so any thread may call it. */
MDNS_API mDNSBool mDNSPosixInterfaceInUse(mDNSu32 ifIndex);

/* select() integration. GetFDSet runs the core's due timed work, adds its
 * sockets to readfds, raises *nfds to the highest descriptor plus one and may
 * shorten *timeout to the core's next event. ProcessFDSet serves the sockets
 * that are ready. */
MDNS_API void mDNSPosixGetFDSet(mDNS *m, int *nfds, fd_set *readfds, struct timeval *timeout);
MDNS_API void mDNSPosixProcessFDSet(mDNS *m, fd_set *readfds);

#ifdef __cplusplus
}
#endif

#endif
