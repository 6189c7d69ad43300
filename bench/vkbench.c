/* vkbench: the measuring client of the benchmark suite.
 *
 *   vkbench stamp FILE [AT] -- PROG ARGS...
 *                                        write CLOCK_REALTIME (ns) to FILE, then exec PROG;
 *                                        with AT (CLOCK_REALTIME ns), not before that time
 *   vkbench capture IFACE FILE SECONDS   capture mDNS/ICMP frames with kernel time stamps
 *                                        into a nanosecond pcap file (ends on SIGTERM too)
 *   vkbench rtt IFACE DST COUNT GAP_MS PROBE...
 *                                        round trips timed on the wire; PROBE is one of
 *                                        ping, uSRV:NAME, uPTR:NAME (legacy unicast),
 *                                        mSRV:NAME, mPTR:NAME (multicast, from port 5353)
 *   vkbench flood DST RATE SECONDS Q...  paced legacy-unicast queries, Q = TYPE:NAME,
 *                                        sent in turn; prints sent and answered counts
 *                                        and the answer records of those replies
 *   vkbench names WAIT_MS NAME DST...    legacy PTR query for NAME to every DST at once
 *                                        (IPv4, or IPv6 as fe80::1%eth0); prints each
 *                                        DST with the instance names it gave
 *   vkbench echo                         a bare responder on port 5353: every question
 *                                        comes back marked as an answer; the floor of
 *                                        what one packet in, one packet out costs
 *   vkbench loop                         the same answers with the daemon's system calls:
 *                                        select over an IPv4 and an IPv6 socket, recvmsg
 *                                        with the arrival interface, sendmsg out of it
 *
 * Times on the wire come from an AF_PACKET socket with kernel receive stamps
 * (SO_TIMESTAMPNS), which also sees the client's own outgoing frames. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define MDNS_PORT 5353
/* Bounds the query templates flood builds in advance; a longer Q list ends in the usage text. */
#define MAX_QUERIES 64

/* The message comes from errno, so call this straight after the call that failed. */
static void die(const char *what) { perror(what); exit(2); }

/* Deadlines and pacing use CLOCK_MONOTONIC, so a step of the wall clock cannot stretch them.
   CLOCK_REALTIME is for stamps that are compared with the kernel's. */
static int64_t now_ns(clockid_t c) {
    struct timespec ts;
    clock_gettime(c, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* ---- DNS messages ---- */

static int qtype_code(const char *t) {
    /* Matched without regard to case; an unknown type ends the whole program. A rtt probe passes
       exactly three characters, so A and AAAA can be reached from flood only. */
    static const struct { const char *n; int c; } map[] = {
        {"A", 1}, {"PTR", 12}, {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"ANY", 255}};
    for (size_t i = 0; i < sizeof map / sizeof map[0]; i++)
        if (!strcasecmp(t, map[i].n)) return map[i].c;
    fprintf(stderr, "unknown type %s\n", t);
    exit(2);
}

/* Dotted name into wire form; returns its length. */
static int put_name(uint8_t *p, const char *name) {
    int n = 0;
    while (*name) {
        const char *dot = strchr(name, '.');
        int len = dot ? (int)(dot - name) : (int)strlen(name);
        /* The 2 stands for this label's length byte and the closing zero. An empty or oversized
           label ends the loop, and the labels written before it are still closed as a name. */
        if (len == 0 || len > 63 || n + len + 2 > 255) break;
        p[n++] = (uint8_t)len;
        memcpy(p + n, name, len);
        n += len;
        name += len + (dot ? 1 : 0);
    }
    p[n++] = 0;
    return n;
}

/* Needs room for 12 header bytes, up to 255 of name and 4 of type and class, 271 in all. The flags
   stay zero, which makes it a plain query. */
static int build_query(uint8_t *buf, uint16_t id, const char *name, int qtype) {
    memset(buf, 0, 12);
    buf[0] = id >> 8; buf[1] = id & 0xff;
    buf[5] = 1; /* QDCOUNT */
    int n = 12 + put_name(buf + 12, name);
    buf[n++] = qtype >> 8; buf[n++] = qtype & 0xff;
    buf[n++] = 0; buf[n++] = 1; /* class IN */
    return n;
}

/* Reads a possibly compressed name at *off into dotted text (lower-cased).
 * Pointers must point backwards; returns 0 on a malformed name. */
static int read_name(const uint8_t *m, int len, int *off, char *out, int outlen) {
    /* limit starts at the name's own offset and drops to the target of each pointer followed.
       Targets must therefore keep falling, and no chain of pointers can loop. */
    int pos = *off, jumped = 0, o = 0, limit = pos, hops = 0;
    for (;;) {
        if (pos >= len) return 0;
        uint8_t c = m[pos];
        /* Two set top bits mark a pointer, the other 14 bits being an offset from the start of the
           message: C0 0C leads to byte 12, the first name after the header. */
        if ((c & 0xc0) == 0xc0) {
            if (pos + 1 >= len || ++hops > 64) return 0;
            int to = ((c & 0x3f) << 8) | m[pos + 1];
            if (to >= limit) return 0;
            /* In the record stream the name ends after its first pointer, so later jumps must not
               move *off again. */
            if (!jumped) *off = pos + 2;
            jumped = 1; limit = to; pos = to;
            continue;
        }
        /* Lengths 64 to 191 are neither a label nor a pointer. */
        if (c > 63) return 0;
        pos++;
        if (c == 0) break;
        /* Besides the label itself, out must have room for its dot and the final zero. */
        if (pos + c > len || o + c + 2 > outlen) return 0;
        for (int i = 0; i < c; i++) {
            char ch = (char)m[pos + i];
            out[o++] = (ch >= 'A' && ch <= 'Z') ? ch + 32 : ch;
        }
        out[o++] = '.';
        pos += c;
    }
    if (!jumped) *off = pos;
    /* The root name has no labels and is given as a single dot. */
    if (o == 0) out[o++] = '.';
    out[o] = 0;
    return 1;
}

/* Brings a name from the command line into the form read_name produces, so that strcmp can compare
   them: "_IPP._tcp.local" becomes "_ipp._tcp.local.". The loop leaves two bytes free for the dot
   and the zero; longer input is cut. */
static void lower_dotted(const char *in, char *out, int outlen) {
    int o = 0;
    for (; *in && o < outlen - 2; in++) out[o++] = (*in >= 'A' && *in <= 'Z') ? *in + 32 : *in;
    if (o == 0 || out[o - 1] != '.') out[o++] = '.';
    out[o] = 0;
}

/* Calls fn for every record of a response (answers, authority, additional). */
typedef void (*rr_fn)(void *ctx, int section, const char *name, int type, uint32_t ttl,
                      const uint8_t *m, int len, int rdoff, int rdlen);

/* Returns 0 at the first malformed item, but fn has already seen the records before it. The name
   passed to fn lives in a buffer that the next record overwrites, so fn must copy what it wants to
   keep. */
static int walk_records(const uint8_t *m, int len, rr_fn fn, void *ctx) {
    if (len < 12) return 0;
    /* The order of counts gives fn its section number: 0 answers, 1 authority, 2 additional. */
    int qd = m[4] << 8 | m[5], counts[3] = {m[6] << 8 | m[7], m[8] << 8 | m[9], m[10] << 8 | m[11]};
    int off = 12;
    char name[300];
    for (int i = 0; i < qd; i++) {
        /* A question has 4 more bytes after its name, type and class. */
        if (!read_name(m, len, &off, name, sizeof name) || off + 4 > len) return 0;
        off += 4;
    }
    for (int s = 0; s < 3; s++)
        for (int i = 0; i < counts[s]; i++) {
            /* The fixed part after the name is 10 bytes: type 2, class 2, TTL 4, data length 2.
               The class is passed over, so the cache-flush bit mDNS puts there has no effect. */
            if (!read_name(m, len, &off, name, sizeof name) || off + 10 > len) return 0;
            int type = m[off] << 8 | m[off + 1];
            uint32_t ttl = (uint32_t)m[off + 4] << 24 | m[off + 5] << 16 | m[off + 6] << 8 | m[off + 7];
            int rdlen = m[off + 8] << 8 | m[off + 9];
            off += 10;
            /* Checked before the call, so fn may read rdlen bytes at rdoff without a test of its
               own. */
            if (off + rdlen > len) return 0;
            if (fn) fn(ctx, s, name, type, ttl, m, len, off, rdlen);
            off += rdlen;
        }
    return 1;
}

/* ---- frames from an AF_PACKET socket ---- */

struct frame {
    int64_t ts;            /* kernel stamp, CLOCK_REALTIME ns */
    int outgoing;
    /* recvmsg cuts a longer frame to this size, and len then counts just the bytes kept. */
    uint8_t data[2048];
    int len;
    /* parsed IPv4 view */
    uint32_t src, dst;
    /* proto is -1 unless the frame holds a complete IPv4 packet, and the ports mean something for
       UDP only. Ports are in host order, while src and dst stay in network order to compare
       directly with what inet_pton gives. */
    int proto, sport, dport, l4off, l4len;
};

/* ETH_P_ALL is what makes the kernel hand over outgoing frames too; rtt takes its send time from
   them. The socket needs the right to open raw sockets. */
static int open_packet_socket(const char *iface) {
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) die("AF_PACKET socket");
    int one = 1, big = 64 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0) die("SO_TIMESTAMPNS");
    /* The FORCE variant may exceed the system's limit but needs network administration rights;
       without them the plain option takes as much as the limit allows. */
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_ll sll = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL),
                              .sll_ifindex = (int)if_nametoindex(iface)};
    if (sll.sll_ifindex == 0) die(iface);
    if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0) die("bind AF_PACKET");
    return fd;
}

/* Callers reuse one struct frame, so fields of the previous frame survive here. Setting proto to
   -1 first is what marks them as stale when one of the checks returns early. */
static void parse_frame(struct frame *f) {
    f->proto = -1;
    if (f->len < 14 + 20) return;
    const uint8_t *p = f->data;
    if ((p[12] << 8 | p[13]) != ETH_P_IP) return;
    const uint8_t *ip = p + 14;
    /* The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20. The payload
       length comes from the IP total length, not from f->len, because short Ethernet frames carry
       padding at the end. */
    int ihl = (ip[0] & 15) * 4, tot = ip[2] << 8 | ip[3];
    if (ihl < 20 || 14 + tot > f->len) return;
    memcpy(&f->src, ip + 12, 4);
    memcpy(&f->dst, ip + 16, 4);
    f->proto = ip[9];
    f->l4off = 14 + ihl;
    f->l4len = tot - ihl;
    if (f->proto == IPPROTO_UDP && f->l4len >= 8) {
        f->sport = p[f->l4off] << 8 | p[f->l4off + 1];
        f->dport = p[f->l4off + 2] << 8 | p[f->l4off + 3];
    }
}

/* Reads one frame, waiting at most timeout_ms; returns 0 on timeout. */
static int read_frame(int fd, struct frame *f, int timeout_ms) {
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    if (poll(&pfd, 1, timeout_ms) <= 0) return 0;
    struct sockaddr_ll from;
    char cbuf[256];
    struct iovec iov = {.iov_base = f->data, .iov_len = sizeof f->data};
    struct msghdr mh = {.msg_name = &from, .msg_namelen = sizeof from, .msg_iov = &iov,
                        .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof cbuf};
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) return 0;
    f->len = (int)n;
    f->outgoing = from.sll_pkttype == PACKET_OUTGOING;
    /* A fallback from user space, replaced below when the kernel's stamp came with the frame. */
    f->ts = now_ns(CLOCK_REALTIME);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            struct timespec ts;
            /* Copied rather than read through a cast, since control data need not be aligned for a
               timespec. */
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            f->ts = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
        }
    parse_frame(f);
    return 1;
}

/* ---- capture ---- */

static volatile sig_atomic_t stop_flag;
static void on_stop(int sig) { (void)sig; stop_flag = 1; }

/* A legacy query has port 5353 as its destination and the reply has it as its source, so either
   side is enough. IPv6 frames are told by their EtherType alone. */
static int wanted_frame(const struct frame *f) {
    if (f->proto == IPPROTO_ICMP) return 1;
    if (f->proto == IPPROTO_UDP) return f->sport == MDNS_PORT || f->dport == MDNS_PORT;
    /* IPv6 mDNS: keep every UDP-over-IPv6 frame; the analysis decides. */
    return f->len > 14 && (f->data[12] << 8 | f->data[13]) == 0x86dd;
}

static int cmd_capture(int argc, char **argv) {
    if (argc != 3) return 2;
    int fd = open_packet_socket(argv[0]);
    FILE *out = fopen(argv[1], "wb");
    if (!out) die(argv[1]);
    uint32_t hdr[6] = {0xa1b23c4d, 0x00040002, 0, 0, 65535, 1}; /* pcap, ns stamps, Ethernet */
    fwrite(hdr, sizeof hdr, 1, out);
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    int64_t end = now_ns(CLOCK_MONOTONIC) + (int64_t)(atof(argv[2]) * 1e9);
    printf("ready\n");
    fflush(stdout);
    static struct frame f;
    int64_t flushed = 0;
    while (!stop_flag && now_ns(CLOCK_MONOTONIC) < end) {
        /* Flush at least every 50 ms, so the file can be read while it grows. */
        if (now_ns(CLOCK_MONOTONIC) - flushed > 50000000) {
            fflush(out);
            flushed = now_ns(CLOCK_MONOTONIC);
        }
        if (!read_frame(fd, &f, 50) || !wanted_frame(&f)) continue;
        uint32_t rec[4] = {(uint32_t)(f.ts / 1000000000), (uint32_t)(f.ts % 1000000000),
                           (uint32_t)f.len, (uint32_t)f.len};
        fwrite(rec, sizeof rec, 1, out);
        fwrite(f.data, (size_t)f.len, 1, out);
    }
    /* Drain what the kernel still holds, then close. */
    while (read_frame(fd, &f, 0))
        if (wanted_frame(&f)) {
            uint32_t rec[4] = {(uint32_t)(f.ts / 1000000000), (uint32_t)(f.ts % 1000000000),
                               (uint32_t)f.len, (uint32_t)f.len};
            fwrite(rec, sizeof rec, 1, out);
            fwrite(f.data, (size_t)f.len, 1, out);
        }
    fclose(out);
    /* Frames the kernel could not queue for us: a capture that lost some
       cannot vouch for what the link carried. */
    struct tpacket_stats st = {0};
    socklen_t sl = sizeof st;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl) == 0)
        printf("dropped %u\n", st.tp_drops);
    return 0;
}

/* ---- round trips ---- */

struct probe {
    char kind[8];   /* ping, uSRV, uPTR, mSRV, mPTR */
    char name[256];
    int qtype, multicast;
};

/* name must already be in lower case with a final dot. found is set but never cleared, so one
   match anywhere in the message is enough. */
struct match_ctx { const char *name; int type; int found; };

static void match_answer(void *ctx, int section, const char *name, int type, uint32_t ttl,
                         const uint8_t *m, int len, int rdoff, int rdlen) {
    (void)m; (void)len; (void)rdoff; (void)rdlen;
    struct match_ctx *c = ctx;
    /* A TTL of 0 is a goodbye in mDNS, which withdraws a record and so does not count as an
       answer. */
    if (section == 0 && type == c->type && ttl > 0 && !strcmp(name, c->name)) c->found = 1;
}

/* Port 0 lets the kernel choose one. SO_REUSEADDR allows sharing 5353 with another socket that
   also set it. multicast_ttl is a switch, not a value: when nonzero the TTL becomes 255, as mDNS
   prescribes. */
static int udp_socket(int port, int multicast_ttl) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0) die("bind");
    if (multicast_ttl) {
        int ttl = 255;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    return fd;
}

/* The Internet checksum over big-endian 16-bit words, with carries folded back in. The checksum
   field must be zero while summing. For 08 00 00 00 76 6b 00 01 the sum is 0x7e6c and the result
   0x8193. */
static uint16_t icmp_sum(const uint8_t *p, int n) {
    uint32_t s = 0;
    for (int i = 0; i + 1 < n; i += 2) s += p[i] << 8 | p[i + 1];
    /* An odd last byte counts as the high half of a word padded with zero. */
    if (n & 1) s += p[n - 1] << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

/* Does frame f answer probe p sent with id (legacy) from our port? */
static int frame_answers(const struct frame *f, const struct probe *p, uint32_t dst, int id,
                         int sport) {
    /* For multicast probes too, only the host given as DST counts; answers from other responders
       are ignored. */
    if (f->outgoing || f->src != dst) return 0;
    const uint8_t *l4 = f->data + f->l4off;
    if (!strcmp(p->kind, "ping"))
        return f->proto == IPPROTO_ICMP && f->l4len >= 8 && l4[0] == ICMP_ECHOREPLY &&
               (l4[6] << 8 | l4[7]) == id;
    /* 20 is the UDP header of 8 bytes plus the DNS header of 12, so the header reads below stay
       inside the packet. */
    if (f->proto != IPPROTO_UDP || f->sport != MDNS_PORT || f->l4len < 20) return 0;
    const uint8_t *m = l4 + 8;
    int mlen = f->l4len - 8;
    if (!(m[2] & 0x80)) return 0;
    /* A legacy reply comes back to our port with our ID. Multicast answers carry neither, so those
       are recognised by their record alone. */
    if (!p->multicast && (f->dport != sport || (m[0] << 8 | m[1]) != id)) return 0;
    struct match_ctx c = {p->name, p->qtype, 0};
    walk_records(m, mlen, match_answer, &c);
    return c.found;
}

/* Frame f is our own probe going out. */
static int frame_is_query(const struct frame *f, const struct probe *p, uint32_t dst, int id) {
    if (!f->outgoing) return 0;
    const uint8_t *l4 = f->data + f->l4off;
    if (!strcmp(p->kind, "ping"))
        return f->proto == IPPROTO_ICMP && f->dst == dst && l4[0] == ICMP_ECHO &&
               (l4[6] << 8 | l4[7]) == id;
    if (f->proto != IPPROTO_UDP || f->dport != MDNS_PORT || f->l4len < 20) return 0;
    const uint8_t *m = l4 + 8;
    return (m[0] << 8 | m[1]) == (p->multicast ? 0 : id) && !(m[2] & 0x80);
}

static void send_probe(const struct probe *p, int udp, int mudp, int icmp, uint32_t dst, int id) {
    uint8_t buf[512];
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(MDNS_PORT), .sin_addr.s_addr = dst};
    if (!strcmp(p->kind, "ping")) {
        memset(buf, 0, 64);
        buf[0] = ICMP_ECHO;
        /* These two bytes, the identifier, are the same in every ping; the sequence number carries
           id and is what the two frame tests compare. */
        buf[4] = 0x76; buf[5] = 0x6b;
        buf[6] = id >> 8; buf[7] = id & 0xff;
        /* Must come after the other fields are filled in and while bytes 2 and 3 are still zero. */
        uint16_t s = icmp_sum(buf, 64);
        buf[2] = s >> 8; buf[3] = s & 0xff;
        to.sin_port = 0;
        sendto(icmp, buf, 64, 0, (struct sockaddr *)&to, sizeof to);
        return;
    }
    int n = build_query(buf, p->multicast ? 0 : id, p->name, p->qtype);
    if (p->multicast) {
        /* The group takes the place of dst, which then serves only to pick the right responder's
           answer. A failed send is reported and the probe later prints as a timeout. */
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        if (sendto(mudp, buf, n, 0, (struct sockaddr *)&to, sizeof to) < 0) perror("sendto");
    } else if (sendto(udp, buf, n, 0, (struct sockaddr *)&to, sizeof to) < 0) {
        perror("sendto");
    }
}

/* "mPTR:_ipp._tcp.local" gives kind "mPTR", multicast 1, qtype 12 and name "_ipp._tcp.local.". The
   colon has to be the fifth character; the memset leaves kind terminated after its four. */
static int parse_probe(const char *arg, struct probe *p) {
    memset(p, 0, sizeof *p);
    if (!strcmp(arg, "ping")) { strcpy(p->kind, "ping"); return 1; }
    const char *colon = strchr(arg, ':');
    if (!colon || colon - arg != 4 || (arg[0] != 'u' && arg[0] != 'm')) return 0;
    memcpy(p->kind, arg, 4);
    p->multicast = arg[0] == 'm';
    char t[4] = {arg[1], arg[2], arg[3], 0};
    p->qtype = qtype_code(t);
    lower_dotted(colon + 1, p->name, sizeof p->name);
    return 1;
}

/* Each round sends every probe once, one after the other, so all kinds meet the same conditions
   over the run. The output is one line per probe: kind, round, and microseconds or "timeout". */
static int cmd_rtt(int argc, char **argv) {
    if (argc < 5) return 2;
    const char *iface = argv[0];
    uint32_t dst;
    if (inet_pton(AF_INET, argv[1], &dst) != 1) return 2;
    int count = atoi(argv[2]), gap_ms = atoi(argv[3]), nprobes = argc - 4;
    struct probe probes[16];
    if (nprobes > 16) return 2;
    for (int i = 0; i < nprobes; i++)
        if (!parse_probe(argv[4 + i], &probes[i])) { fprintf(stderr, "bad probe %s\n", argv[4 + i]); return 2; }
    int pfd = open_packet_socket(iface);
    /* The source port decides the kind of answer: a query from an ephemeral port is a legacy one
       and gets a unicast reply, while one from 5353 counts as full mDNS. */
    int udp = udp_socket(0, 0), mudp = udp_socket(MDNS_PORT, 1);
    /* The client's namespace has no multicast route: name the interface. */
    struct ip_mreqn mif = {.imr_ifindex = (int)if_nametoindex(iface)};
    if (setsockopt(mudp, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif) < 0) die("IP_MULTICAST_IF");
    int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (icmp < 0) die("raw icmp");
    struct sockaddr_in me;
    socklen_t ml = sizeof me;
    /* The kernel chose the port of udp at bind, and frame_answers needs it to recognise replies. */
    getsockname(udp, (struct sockaddr *)&me, &ml);
    int sport = ntohs(me.sin_port);
    static struct frame f;
    /* Starting from the process ID keeps runs apart: process 1234 starts at 4936, and its first
       probe uses 4937. */
    int id = (getpid() & 0x3fff) << 2;
    for (int r = 0; r < count; r++) {
        for (int i = 0; i < nprobes; i++) {
            const struct probe *p = &probes[i];
            id = (id + 1) & 0xffff;
            /* 0 is the ID of multicast queries, so the count goes from 65535 to 1. */
            if (id == 0) id = 1;
            while (read_frame(pfd, &f, 0)) {} /* forget what came before */
            send_probe(p, udp, mudp, icmp, dst, id);
            /* Multicast gets more time because responders may hold back such answers for a random
               delay. */
            int64_t t_out = 0, t_in = 0, deadline = now_ns(CLOCK_MONOTONIC) + (p->multicast ? 600 : 250) * 1000000LL;
            while (!t_in && now_ns(CLOCK_MONOTONIC) < deadline) {
                if (!read_frame(pfd, &f, 20)) continue;
                /* Our own frame has to be seen before a reply is accepted, so t_in is never set
                   without a t_out to subtract. */
                if (!t_out && frame_is_query(&f, p, dst, id)) t_out = f.ts;
                else if (t_out && frame_answers(&f, p, dst, id, sport)) t_in = f.ts;
            }
            if (t_in) printf("%s %d %.1f\n", p->kind, r, (t_in - t_out) / 1000.0);
            else printf("%s %d timeout\n", p->kind, r);
            fflush(stdout);
            /* Drain the responder's other packets (delayed extra answers) briefly. */
            char junk[2048];
            /* The timing reads the packet socket only, so the same replies also pile up here;
               without this their queues would fill. */
            while (recv(udp, junk, sizeof junk, MSG_DONTWAIT) > 0) {}
            while (recv(mudp, junk, sizeof junk, MSG_DONTWAIT) > 0) {}
        }
        if (r + 1 < count) usleep(gap_ms * 1000);
    }
    return 0;
}

/* ---- flood ---- */

/* Queries go out in blocks of FLOOD_BATCH consecutive sequence numbers, one
 * sendmmsg() per block, the blocks spread over FLOOD_SOCKETS sockets; a
 * query's socket and DNS ID together give back its sequence number. */
#define FLOOD_SOCKETS 16
/* Has to divide 65536: each socket's ID space then holds 1024 complete blocks, and flood_seq can
   undo flood_id exactly. */
#define FLOOD_BATCH 64
/* Has to divide FLOOD_SOCKETS, as each thread takes an equal share, here 4 sockets. */
#define FLOOD_RX_THREADS 4
/* 16 * 65536 = 1048576 queries; beyond that a pair of socket and ID would occur twice. */
#define FLOOD_MAX (FLOOD_SOCKETS * 65536)

static struct {
    int fds[FLOOD_SOCKETS];
    uint8_t *answered;   /* one byte per query sequence number */
    volatile int done;
    long answers[FLOOD_RX_THREADS];
    long records[FLOOD_RX_THREADS];   /* answer records of the replies counted */
} fl;

/* Sequence number 1100 is entry 12 of block 17. That block goes out on socket 17 % 16 = 1 as that
   socket's second block, so the ID is 1 * 64 + 12 = 76. */
static uint16_t flood_id(long seq) {
    long block = seq / FLOOD_BATCH;
    return (uint16_t)((block / FLOOD_SOCKETS) * FLOOD_BATCH + seq % FLOOD_BATCH);
}

/* The inverse of flood_id: socket 1 with ID 76 gives block 1 * 16 + 1 = 17, and 17 * 64 + 12 =
   1100. */
static long flood_seq(int sock, int id) {
    long block = (long)(id / FLOOD_BATCH) * FLOOD_SOCKETS + sock;
    return block * FLOOD_BATCH + id % FLOOD_BATCH;
}

static void *flood_receiver(void *arg) {
    int t = (int)(intptr_t)arg, per = FLOOD_SOCKETS / FLOOD_RX_THREADS;
    struct pollfd pfds[FLOOD_SOCKETS];
    for (int i = 0; i < per; i++)
        pfds[i] = (struct pollfd){.fd = fl.fds[t * per + i], .events = POLLIN};
    enum { VLEN = 64 };
    static __thread uint8_t bufs[VLEN][1500];
    struct mmsghdr msgs[VLEN];
    struct iovec iovs[VLEN];
    while (!fl.done) {
        if (poll(pfds, per, 50) <= 0) continue;
        for (int i = 0; i < per; i++) {
            if (!(pfds[i].revents & POLLIN)) continue;
            int n;
            do {
                for (int k = 0; k < VLEN; k++) {
                    iovs[k] = (struct iovec){.iov_base = bufs[k], .iov_len = sizeof bufs[k]};
                    msgs[k] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iovs[k], .msg_iovlen = 1}};
                }
                n = recvmmsg(pfds[i].fd, msgs, VLEN, MSG_DONTWAIT, NULL);
                for (int k = 0; k < n; k++) {
                    const uint8_t *b = bufs[k];
                    if (msgs[k].msg_len < 12) continue;
                    int id = b[0] << 8 | b[1], an = b[6] << 8 | b[7];
                    long seq = flood_seq(t * per + i, id);
                    if ((b[2] & 0x80) && (b[3] & 0x0f) == 0 && an > 0 && seq < FLOOD_MAX &&
                        !fl.answered[seq]) {
                        fl.answered[seq] = 1;
                        fl.answers[t]++;
                        fl.records[t] += an;
                    }
                }
            } while (n == VLEN);
        }
    }
    return NULL;
}

static int cmd_flood(int argc, char **argv) {
    if (argc < 4) return 2;
    uint32_t dst;
    if (inet_pton(AF_INET, argv[0], &dst) != 1) return 2;
    double rate = atof(argv[1]), secs = atof(argv[2]);
    long total = (long)(rate * secs);
    if (total > FLOOD_MAX || total <= 0) { fprintf(stderr, "at most %d queries\n", FLOOD_MAX); return 2; }
    int nq = argc - 3;
    if (nq > MAX_QUERIES) return 2;
    static uint8_t qbuf[MAX_QUERIES][300];
    static int qlen[MAX_QUERIES];
    for (int i = 0; i < nq; i++) {
        char *colon = strchr(argv[3 + i], ':');
        if (!colon) return 2;
        *colon = 0;
        qlen[i] = build_query(qbuf[i], 0, colon + 1, qtype_code(argv[3 + i]));
    }
    fl.answered = calloc(FLOOD_MAX, 1);
    for (int i = 0; i < FLOOD_SOCKETS; i++) {
        fl.fds[i] = udp_socket(0, 0);
        int big = 8 << 20;
        setsockopt(fl.fds[i], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        setsockopt(fl.fds[i], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    }
    pthread_t rx[FLOOD_RX_THREADS];
    for (int t = 0; t < FLOOD_RX_THREADS; t++)
        pthread_create(&rx[t], NULL, flood_receiver, (void *)(intptr_t)t);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(MDNS_PORT), .sin_addr.s_addr = dst};
    static uint8_t out[FLOOD_BATCH][300];
    struct mmsghdr msgs[FLOOD_BATCH];
    struct iovec iovs[FLOOD_BATCH];
    int64_t start = now_ns(CLOCK_MONOTONIC);
    double interval = 1e9 / rate;
    long sent = 0, send_errors = 0;
    while (sent < total) {
        /* Send everything that is due, then sleep a little: open-loop pacing. */
        long due = (long)((now_ns(CLOCK_MONOTONIC) - start) / interval) + 1;
        if (due > total) due = total;
        while (sent < due) {
            long block_end = (sent / FLOOD_BATCH + 1) * FLOOD_BATCH;
            if (block_end > due) block_end = due;
            int n = 0, s = (int)((sent / FLOOD_BATCH) % FLOOD_SOCKETS);
            for (long seq = sent; seq < block_end; seq++, n++) {
                int q = (int)(seq % nq);
                uint16_t id = flood_id(seq);
                memcpy(out[n], qbuf[q], qlen[q]);
                out[n][0] = id >> 8; out[n][1] = id & 0xff;
                iovs[n] = (struct iovec){.iov_base = out[n], .iov_len = (size_t)qlen[q]};
                msgs[n] = (struct mmsghdr){.msg_hdr = {.msg_name = &to, .msg_namelen = sizeof to,
                                                       .msg_iov = &iovs[n], .msg_iovlen = 1}};
            }
            int done = sendmmsg(fl.fds[s], msgs, n, 0);
            if (done < n) send_errors += n - (done < 0 ? 0 : done);
            sent = block_end;
        }
        struct timespec ts = {0, 100000};
        nanosleep(&ts, NULL);
    }
    double send_secs = (now_ns(CLOCK_MONOTONIC) - start) / 1e9;
    usleep(500000); /* late answers */
    fl.done = 1;
    long answers = 0, records = 0;
    for (int t = 0; t < FLOOD_RX_THREADS; t++) {
        pthread_join(rx[t], NULL);
        answers += fl.answers[t];
        records += fl.records[t];
    }
    printf("sent %ld answered %ld send_seconds %.3f send_errors %ld answer_records %ld\n", sent,
           answers, send_secs, send_errors, records);
    return 0;
}

/* ---- names held by a set of responders ---- */

struct names_ctx { char out[2048]; int used; const char *owner; };

/* Appends the target of each live PTR record owned by the name asked for, with a bar between
   targets. */
static void collect_ptr(void *ctx, int section, const char *name, int type, uint32_t ttl,
                        const uint8_t *m, int len, int rdoff, int rdlen) {
    (void)rdlen;
    struct names_ctx *c = ctx;
    if (section != 0 || type != 12 || ttl == 0 || strcmp(name, c->owner)) return;
    char target[300];
    /* A copy, since read_name moves the offset. It gets the whole message because a compressed
       target may point back to earlier names. */
    int off = rdoff;
    if (!read_name(m, len, &off, target, sizeof target)) return;
    int n = snprintf(c->out + c->used, sizeof c->out - c->used, "%s%s", c->used ? "|" : "", target);
    if (n > 0 && c->used + n < (int)sizeof c->out) c->used += n;
}

/* A destination of names: an IPv4 address, or an IPv6 one with its scope
 * ("fe80::1%eth0"). */
static int parse_dest(const char *text, struct sockaddr_storage *to, socklen_t *tolen) {
    struct addrinfo hints = {.ai_flags = AI_NUMERICHOST, .ai_socktype = SOCK_DGRAM}, *ai;
    if (getaddrinfo(text, "5353", &hints, &ai) != 0) return 0;
    memcpy(to, ai->ai_addr, ai->ai_addrlen);
    *tolen = ai->ai_addrlen;
    freeaddrinfo(ai);
    return 1;
}

static int names_socket(int family) {
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    /* Every responder answers at once: room for all the replies, or the
       last ones are dropped here and read as responders that did not answer. */
    int room = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

static int cmd_names(int argc, char **argv) {
    if (argc < 3) return 2;
    int wait_ms = atoi(argv[0]);
    char owner[256];
    lower_dotted(argv[1], owner, sizeof owner);
    int n = argc - 2;
    /* The message id tells the replies apart: 16 bits, 0 left out. */
    if (n > 65535) return 2;
    struct names_ctx *res = calloc((size_t)n, sizeof *res);
    if (!res) die("calloc");
    int fd[2] = {-1, -1};  /* IPv4, IPv6 */
    uint8_t q[300];
    int qn = build_query(q, 0, argv[1], 12);
    for (int i = 0; i < n; i++) {
        struct sockaddr_storage to;
        socklen_t tolen;
        if (!parse_dest(argv[2 + i], &to, &tolen)) return 2;
        int v6 = to.ss_family == AF_INET6;
        if (fd[v6] < 0) fd[v6] = names_socket(to.ss_family);
        q[0] = (uint8_t)((i + 1) >> 8); q[1] = (uint8_t)(i + 1);
        sendto(fd[v6], q, qn, 0, (struct sockaddr *)&to, tolen);
    }
    int64_t deadline = now_ns(CLOCK_MONOTONIC) + wait_ms * 1000000LL;
    static uint8_t buf[9000];
    for (;;) {
        int left = (int)((deadline - now_ns(CLOCK_MONOTONIC)) / 1000000);
        if (left <= 0) break;
        struct pollfd pfd[2] = {{.fd = fd[0], .events = POLLIN}, {.fd = fd[1], .events = POLLIN}};
        if (poll(pfd, 2, left) <= 0) continue;
        for (int s = 0; s < 2; s++) {
            if (!(pfd[s].revents & POLLIN)) continue;
            ssize_t len = recv(fd[s], buf, sizeof buf, 0);
            if (len < 12) continue;
            int idx = (buf[0] << 8 | buf[1]) - 1;
            if (idx < 0 || idx >= n || res[idx].used) continue;
            res[idx].owner = owner;
            walk_records(buf, (int)len, collect_ptr, &res[idx]);
        }
    }
    for (int i = 0; i < n; i++) printf("%s %s\n", argv[2 + i], res[i].used ? res[i].out : "-");
    free(res);
    return 0;
}

static int cmd_echo(void) {
    int fd = udp_socket(MDNS_PORT, 0);
    uint8_t buf[1500];
    signal(SIGTERM, on_stop);
    while (!stop_flag) {
        struct sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
        /* Also covers a failed receive, which gives -1. Responses are dropped, so two such
           programs cannot bounce a packet between them. */
        if (n < 12 || (buf[2] & 0x80)) continue;
        buf[2] |= 0x84; /* QR, AA */
        /* No record is appended, so just the header claims an answer. The ID is left as it came,
           which lets flood map the reply to its query. */
        buf[7] = 1;     /* ANCOUNT 1: the count the flood looks at */
        sendto(fd, buf, (size_t)n, 0, (struct sockaddr *)&from, fl);
    }
    return 0;
}

/* One question read from a readable socket and answered out of the
 * interface it came in on, as the daemon does. */
static void loop_answer(int fd) {
    static uint8_t buf[9000];
    struct sockaddr_storage from;
    union { struct cmsghdr align; uint8_t bytes[256]; } in, out;
    struct iovec iov = {buf, sizeof buf};
    struct msghdr m = {.msg_name = &from, .msg_namelen = sizeof from, .msg_iov = &iov,
                       .msg_iovlen = 1, .msg_control = in.bytes,
                       .msg_controllen = sizeof in.bytes};
    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 12 || (buf[2] & 0x80)) return;
    memset(out.bytes, 0, sizeof out.bytes);
    size_t outlen = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        struct cmsghdr *o = (struct cmsghdr *)out.bytes;
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo pi, po = {0};
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            po.ipi_ifindex = pi.ipi_ifindex;
            o->cmsg_level = IPPROTO_IP;
            o->cmsg_type = IP_PKTINFO;
            o->cmsg_len = CMSG_LEN(sizeof po);
            memcpy(CMSG_DATA(o), &po, sizeof po);
            outlen = CMSG_SPACE(sizeof po);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            struct in6_pktinfo pi, po;
            memset(&po, 0, sizeof po);
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            po.ipi6_ifindex = pi.ipi6_ifindex;
            o->cmsg_level = IPPROTO_IPV6;
            o->cmsg_type = IPV6_PKTINFO;
            o->cmsg_len = CMSG_LEN(sizeof po);
            memcpy(CMSG_DATA(o), &po, sizeof po);
            outlen = CMSG_SPACE(sizeof po);
        }
    }
    buf[2] |= 0x84; /* QR, AA */
    buf[7] = 1;     /* ANCOUNT 1: the count the flood looks at */
    iov.iov_len = (size_t)n;
    struct msghdr r = {.msg_name = &from, .msg_namelen = m.msg_namelen, .msg_iov = &iov,
                       .msg_iovlen = 1, .msg_control = outlen ? out.bytes : NULL,
                       .msg_controllen = outlen};
    sendmsg(fd, &r, MSG_DONTWAIT);
}

static int cmd_loop(void) {
    int one = 1;
    int fd4 = udp_socket(MDNS_PORT, 0);
    setsockopt(fd4, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd6 < 0) die("socket");
    setsockopt(fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    struct sockaddr_in6 a6 = {.sin6_family = AF_INET6, .sin6_port = htons(MDNS_PORT)};
    if (bind(fd6, (struct sockaddr *)&a6, sizeof a6) < 0) die("bind");
    signal(SIGTERM, on_stop);
    while (!stop_flag) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd4, &rd);
        FD_SET(fd6, &rd);
        struct timeval tv = {1, 0};
        if (select((fd4 > fd6 ? fd4 : fd6) + 1, &rd, NULL, NULL, &tv) <= 0) continue;
        if (FD_ISSET(fd4, &rd)) loop_answer(fd4);
        if (FD_ISSET(fd6, &rd)) loop_answer(fd6);
    }
    return 0;
}

static int cmd_stamp(int argc, char **argv) {
    /* With AT, the program starts at that CLOCK_REALTIME (ns), not before:
       a crowd set up one by one then starts together, or at set times. */
    int64_t at = 0;
    if (argc >= 4 && !strcmp(argv[2], "--")) {
        at = atoll(argv[1]);
        argv[1] = argv[0];
        argc--, argv++;
    }
    if (argc < 3 || strcmp(argv[1], "--")) return 2;
    if (at > 0) {
        struct timespec ts = {.tv_sec = at / 1000000000, .tv_nsec = at % 1000000000};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, NULL) == EINTR) {}
    }
    int fd = open(argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die(argv[0]);
    dprintf(fd, "%lld\n", (long long)now_ns(CLOCK_REALTIME));
    close(fd);
    execvp(argv[2], argv + 2);
    die(argv[2]);
    return 2;
}

int main(int argc, char **argv) {
    if (argc >= 2) {
        int rc = 2;
        if (!strcmp(argv[1], "stamp")) rc = cmd_stamp(argc - 2, argv + 2);
        else if (!strcmp(argv[1], "capture")) rc = cmd_capture(argc - 2, argv + 2);
        else if (!strcmp(argv[1], "rtt")) rc = cmd_rtt(argc - 2, argv + 2);
        else if (!strcmp(argv[1], "flood")) rc = cmd_flood(argc - 2, argv + 2);
        else if (!strcmp(argv[1], "names")) rc = cmd_names(argc - 2, argv + 2);
        else if (!strcmp(argv[1], "echo")) rc = cmd_echo();
        else if (!strcmp(argv[1], "loop")) rc = cmd_loop();
        if (rc != 2) return rc;
    }
    fprintf(stderr, "usage: vkbench stamp|capture|rtt|flood|names|echo|loop ... (see the source's head)\n");
    return 2;
}
