// Every limit of the core in one place, with the reason for it. Fixed limits
// keep the state bounded whatever arrives from the network, and let all the
// storage be sized at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdns::limits {

// RFC 1035 3.1: a label holds at most 63 bytes, a name at most 255 in wire form.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;

// Largest datagram payload we build: IPv4 on Ethernet (MTU 1500 less 20 bytes
// of IP and 8 of UDP header). IPv6 gets 1452. Larger MTUs are not used, so one
// buffer of this size serves every interface.
constexpr size_t kMaxPayload = 1472;
constexpr size_t kIpv4Overhead = 28;
constexpr size_t kIpv6Overhead = 48;
// A link whose MTU leaves less than this is treated as having this much: the
// smallest IPv6 MTU (1280) less the headers.
constexpr size_t kMinPayload = 1232;

// Questions and records indexed per received packet (wire/reader.h), so
// that each handler goes straight to the entries it reads. A packet of 1472
// bytes holds at most 292 entries (the smallest question takes 5 bytes); a
// known-answer list on a jumbo-frame link runs to about 300 records. Only a
// larger packet of mostly empty entries holds more: what lies past this many
// is checked like the rest but not read, which also bounds the work one
// packet can cause. Two bytes each.
constexpr int kMaxPacketEntries = 512;
// Of those, the first questions are kept decoded: a query's questions are
// read at each pass of answering it (half a dozen), and decoding them again
// each time was a tenth of the cost of a packet. Queries ask one question
// or a few; further ones are decoded again at each read. 260 bytes each, in
// the receiving call's stack frame.
constexpr int kDecodedQuestions = 4;

// Compression targets remembered per packet being written: enough for every
// distinct name suffix in a full packet of typical records.
constexpr int kMaxCompressionTargets = 96;

// TXT data a service may publish. RFC 6763 6.2 advises keeping TXT records
// small; this bound keeps any one service record well inside one packet.
constexpr size_t kMaxTxtData = 512;

// Subtypes of one service (RFC 6763 7.1), each one more shared PTR that
// goes out with the service's announcements and goodbyes: this many keep
// one service's records well inside one packet.
constexpr int kMaxSubtypes = 16;

// Known answers taken from one query packet (RFC 6762 7.1). Further ones are
// ignored, which can only make us answer more, never less.
constexpr int kMaxKnownAnswers = 64;

// Queries with the TC bit whose continuation packets we wait for at once
// (RFC 6762 7.2), each with the answers it alone is owed: the known answers
// of its continuations (from the same address and port) take back only
// those, never an answer owed to another querier. A fixed table, so a flood
// of truncated queries cannot grow state. Only a query we owe answers takes
// an entry (one asking nothing of ours, or listing everything, takes none),
// and one per source address (a flood from one host with many ports holds
// one); when full, the oldest gives way, and what it was owed goes out as
// if its continuations never came: never an answer less.
constexpr int kMaxTruncatedQueries = 16;
// Answers remembered per truncated query; what a query is owed past this
// many goes out whatever its continuations list.
constexpr int kTruncatedAnswers = 32;

// Records of one name compared in a simultaneous-probe tie-break (RFC 6762
// 8.2); a peer proposing more than this is compared on the first ones only.
constexpr int kMaxTieBreakRecords = 24;
// Bytes of canonical rdata kept for the peer's side of one tie-break.
constexpr size_t kTieBreakScratch = 2048;

// Distinct service types remembered in one announcement on an interface,
// so that the enumeration PTR every service of a type shares goes out once.
// Past this many types a PTR may go out twice, still bounded by the packet.
// One pointer each, in the announcer's own set (engine/type_set.h).
constexpr int kTypeSetSlots = 256;

// RFC 6762 8.1: after 15 conflicts within 10 seconds, wait 5 seconds before
// each further probe attempt.
constexpr int kConflictBurst = 15;

// Simultaneous-probe tie-breaks (RFC 6762 8.2) a name may lose in a row
// before it is given up as after a conflict (9) and renamed. Each loss
// restarts the loser's one-second wait, so devices that join one after
// another, each with later data than those before, would hold back the
// earlier ones until the joining stops; and a peer that always wins would
// hold a name back for ever. A single rival costs up to its three probes,
// after which its announcement would take the name anyway.
constexpr int kTieBreakLosses = 3;

// Unique answers sent from within the call that received the question; more
// go through the scheduled path a moment later. Unique answers to one packet
// are few (SRV, TXT, the addresses), so this is rarely reached.
constexpr int kMaxImmediateAnswers = 32;
// Answers of one unicast reply remembered for its additional records: one
// packet of kMaxPayload bytes holds no more (an answer takes 13 bytes at
// least).
constexpr int kMaxReplyAnswers = int(kMaxPayload / 13) + 1;
// NSEC negative answers given to one query packet.
constexpr int kMaxNegativeAnswers = 4;
// Multicast records without a send time of their own, remembered for the
// once-a-second limit (RFC 6762 6.2): NSEC answers, and the enumeration PTR
// of each type, which every service of the type holds a copy of and would
// announce. When full, the oldest gives way: more than this many such
// records within a second may each go out once more.
constexpr int kMaxSharedSent = 32;
// Probes for our names remembered, so that the copy of a probe that a host
// on both families sends to both groups is taken as the same probe: one
// defence (to both groups) and one tie-break. The copies come to two
// sockets, each read up to kMaxReadsPerCall datagrams at a time, so a copy
// may come that many probes after its original.
constexpr int kProbesRemembered = 32;
// Names probed together in one round of probe packets; more wait for the
// next round within the same call.
constexpr int kProbeBatch = 32;

// Distinct questions echoed in one legacy unicast reply (RFC 6762 6.7).
// Stub resolvers ask one; a query with more gets the first ones echoed and
// its reply marked truncated.
constexpr int kMaxEchoedQuestions = 16;

// Unicast replies (legacy, QU and direct unicast) go to a source address that
// anyone on the link can forge, so the bytes sent to any one address are
// bounded, in the spirit of DNS response-rate limiting. Each destination
// earns credit: twice the payload bytes of the queries that come from it,
// plus a steady allowance a second, up to a burst; a reply takes no more room
// than the credit holds (what does not fit is left out as from a full
// packet). A client asking a few questions a second stays well within the
// allowance; a forged flood gets about twice what it sends.
constexpr uint32_t kUnicastEarnFactor = 2;
constexpr uint32_t kUnicastAllowance = 1024;  // bytes a second per destination
constexpr uint32_t kUnicastBurst = 4096;      // bytes of credit at most
// A destination is a host: the link-layer address the system's neighbour
// table gives for the address (one host answers for all of its addresses
// with one), or the address itself while the table has none.
// Destinations tracked at once. When full, the entry used least recently
// takes the newcomer, one the neighbour table does not know first, and the
// newcomer starts with a newcomer's credit (never the credit of the entry
// it replaces, drained by a flood or full).
constexpr int kUnicastDestinations = 32;
// A newcomer's credit: one full packet, so the first reply to a client is
// whole. Newcomers draw it from one pool of this many bytes that refills
// at kUnicastAllowance a second: a flood whose forged sources take turns in
// the table (more hosts than it holds, or a host's addresses before the
// neighbour table knows them) gets about one destination's allowance more
// than it earns, not a packet per query.
constexpr uint32_t kUnicastNewcomer = 1536;
constexpr uint32_t kUnicastNewcomerPool = 4 * kUnicastNewcomer;
// The host the neighbour table gave for the address last replied to is
// taken for this long without asking again: the budget then costs no system
// call per reply to a client that asks often, and a neighbour that changed
// its address is seen soon.
constexpr uint32_t kNeighbourRememberMs = 5000;

// Packets we multicast, remembered by a hash, so that our own packets coming
// back from the link (multicast loopback, a second interface on the same
// link, a copy delayed past a rename) are never taken for another host's.
constexpr int kSentPacketsRemembered = 32;

// Interfaces served at once, each in one slot of the engine. A record keeps
// one bit per slot for where it was multicast and where an answer is due
// (records/record.h), so this stays within the width of those masks.
constexpr int kMaxInterfaces = 16;

// Addresses kept per interface, each with its address record and its
// reverse-mapping PTR. An interface holds an IPv4 address or a few, the IPv6
// link-local address, and per advertised IPv6 prefix a global (or ULA)
// address with its temporary ones (RFC 8981) beside it: 32 leaves room for a
// dozen prefixes. A fuller interface keeps its IPv4 addresses and the IPv6
// link-local address first, then the other IPv6 addresses already
// advertised, then new ones (engine/address_table.h); the rest are left out
// and counted for the caller's log.
constexpr int kMaxAddressesPerInterface = 32;

// RFC 6762 8.4: a host SHOULD NOT update its records more than ten times a
// minute. Address changes on an interface that is already up (router
// advertisements whose prefixes come and go) are gathered into one update of
// the host's records (probes, then announcements) at most this often; the
// first change after a quiet spell is acted on at once.
constexpr int kHostUpdateIntervalMs = 6000;

// Renames after a conflict (RFC 6762 9). A crowd of devices with the same
// factory names loses the same name together; if each took the next number
// in turn, only one would win each round. So a rename skips every numbered
// name seen claimed on the link (answers, and probes' proposals, heard while
// we probe), kept as base name and number in a ring of this size for host
// names and one for instance names, so that neither pushes the other out:
// enough for the names a large crowd probes in a few rounds. An attacker
// claiming more only pushes out the oldest, which costs us at most a further
// conflict.
constexpr int kClaimedNames = 256;
// After the first rename ("Printer (2)", the lowest free number), the next
// number is drawn at random from the first free numbers, a window of this
// many at the second rename, growing by the factor at each further one up
// to the largest: a crowd that lost one name together spreads over about as
// many names as it has members, and names stay short and human. The window
// goes on widening past the ring of claims: a crowd larger than the ring
// remembers draws from more numbers than it has members all the same, and
// few of them meet again. The largest keeps the numbers within five digits.
constexpr uint32_t kRenameWindowFirst = 8;
constexpr uint32_t kRenameWindowGrowth = 4;
constexpr uint32_t kRenameWindowMax = 32768;

// Due times of probes and announcements held at once in the time queue
// (engine/time_queue.h). Registrations close together share a first probe,
// and a round of probes or announcements shares its next time, so a few
// are in use; past this many a group waits in the entry nearest its time
// and is put back when that comes too early.
constexpr int kTimeQueue = 32;

// Due times of delayed multicast answers held at once in the time queue
// (engine/time_queue.h), in whole milliseconds. A question's answers share
// one time; the questions of a busy link each draw their own within the
// 20-120 ms of the random delay (RFC 6762 6), and the once-a-second limit
// and truncated queries add a few more. Past this many an answer waits in
// the entry before its time and is put back when that comes too early. A
// record keeps its entry in 5 bits (records/record.h).
constexpr int kAnswerQueue = 32;

// Hash buckets of the record index. Lookups cost a bucket's chain, so with a
// thousand services a chain stays a handful of entries long.
constexpr int kIndexBuckets = 512;

// Bytes of one interface selection list (allow or deny) kept from the
// environment, names separated by one space: room for several full-length
// interface names (15 bytes each). A longer list is not cut short, which
// could leave out a name that was meant to be denied: the selection then
// uses no interface at all.
constexpr size_t kMaxInterfaceListText = 128;

// The platform layer.
// RFC 6762 17: a multicast DNS message may be up to 9000 bytes long; each
// datagram is read into a buffer of this size.
constexpr size_t kMaxDatagram = 9000;
// Datagrams read from one socket per call, so one busy socket cannot starve
// the rest of the loop.
constexpr int kMaxReadsPerCall = 32;
// A datagram that comes this long (us) after the socket's previous one woke
// the loop alone: the call reads it and stops, instead of a further read
// that would only find the socket empty. Closer together, datagrams queue,
// and the call reads on until the socket is empty (or kMaxReadsPerCall).
constexpr int64_t kBurstGap = 500;
// Receive buffer asked for on each of the two sockets. Questions that come
// in a burst wait there while the loop answers the ones before them or runs
// its timers, and the kernel charges each small datagram about a kilobyte:
// its default (about 208 KiB) holds some 250, a stall of 5 ms at 50,000
// questions a second. The kernel caps the request at net.core.rmem_max (the
// daemon has dropped the privilege to exceed it by the time it opens the
// sockets; Linux's default cap keeps it near 416 KiB), and the memory is
// taken only while datagrams wait.
constexpr int kReceiveBuffer = 2 * 1024 * 1024;
// Links seen during one interface read, before the ones without addresses
// are dropped.
constexpr int kMaxInterfaceCandidates = 2 * kMaxInterfaces;
// Large enough for one dump message batch of the kernel (NLMSG_GOODSIZE).
constexpr size_t kNetlinkBuffer = 8192;
// The kernel's answer about one neighbour (RTM_NEWNEIGH: the entry's header
// and its address, link-layer address, cache times and probe count) takes
// under 100 bytes; only its header, state and link-layer address (which
// follows the address) are read, and a longer answer is cut.
constexpr size_t kNeighbourAnswer = 128;
// Unicast destinations whose neighbour state (link-layer address known to
// the kernel or not) is remembered, and for how many replies to each. A reply
// to one known to answer costs nothing but its sendmsg; the kernel is asked
// about a destination again after that many replies, and the replies sent
// meanwhile to one that stopped answering are bounded by its unicast credit
// (kUnicastBurst and what its queries earn), far below the half of the send
// buffer such replies may take. The entries are taken over in turn: a flood
// from many forged sources costs the others only the look at the send queue
// that every reply took before.
constexpr int kNeighbours = 16;
constexpr uint8_t kNeighbourReplies = 255;

}  // namespace mdns::limits
