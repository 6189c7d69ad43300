/*
 * Prints a record table to stdout, for a person or as tab-separated lines, and its notices to
 * stderr. A one-time result goes through printList, or for a single instance straight to
 * showInstance or linesOfInstance; these walk the table with findRecord, resuming one past the
 * last hit. Follow mode compares the table with the names kept in shown and prints the
 * differences, so that state must survive between calls. Names and TXT strings from records pass
 * through escapeText or nameText first. Since order, shown, change and printedHosts are shared,
 * the code is not reentrant.
 */
#include "output.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <sys/socket.h>

#include "escape.h"
#include "plan.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace browse {
namespace {

using namespace mdns::wire;

// Text for a person: a label, a TXT string.
void putText(const uint8_t *s, size_t n, Escape how = Escape::Person, FILE *out = stdout) {
    // A byte grows to at most four characters (\DDD), so 1020 and the NUL hold the longest label
    // or TXT string, whose length comes from one byte. escapeText would cut a longer s short.
    char text[4 * 255 + 1];
    escapeText(s, n, how, text, sizeof text);
    fputs(text, out);
}

void putLabel(const uint8_t *label, FILE *out = stdout) { putText(label + 1, label[0], Escape::Person, out); }

void putName(const uint8_t *name) {
    char text[1024];
    nameText(name, text, sizeof text);
    fputs(text, stdout);
}

// The first label as it is, then the rest of the name.
void putInstance(const uint8_t *name) {
    // For "Office Printer._ipp._tcp.local." the first label keeps its space and putName starts at
    // the length byte of "_ipp". The name needs at least one label: for the root, name + 1 lies
    // past its end.
    putLabel(name);
    putchar('.');
    putName(name + 1 + name[0]);
}

// "_ipp._tcp.local." is shown as "_ipp._tcp".
void putType(const uint8_t *name, FILE *out = stdout) {
    char text[1024];
    size_t n = nameText(name, text, sizeof text);
    const uint8_t *last = name;
    for (const uint8_t *l = name; l[0] != 0; l += l[0] + 1) last = l;
    // ".local." is seven characters: "_ipp._tcp.local." gives n = 16, and the NUL at index 9
    // leaves "_ipp._tcp". A bare "local." stays whole, since n = 6 would make n - 7 wrap.
    if (last != name && sameName(last, kLocalName)) text[n - 7] = 0;
    fputs(text, out);
}

// A link-local IPv6 address is of use only with its interface (RFC 4007 11).
void putAddress(const Record &r) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(r.type == kTypeA ? AF_INET : AF_INET6, r.rdata, text, sizeof text);
    fputs(text, stdout);
    char name[IF_NAMESIZE];
    if (isLinkLocal(r) && r.ifIndex != 0) {
        // if_indextoname fails for an interface that has since gone; its number then serves as the
        // zone.
        if (if_indextoname(r.ifIndex, name)) printf("%%%s", name);
        else printf("%%%u", r.ifIndex);
    }
}

// The port follows priority and weight in network byte order: 0x02 0x77 is 2 * 256 + 119 = 631.
// sane() in packet.cpp has already refused SRV data of six bytes or fewer.
unsigned srvPort(const Record &r) { return (r.rdata[4] << 8) | r.rdata[5]; }

// Each TXT string in turn: its bytes and length, by callback.
template <typename F> void forTxtStrings(const Record &r, F each) {
    for (size_t i = 0; i < r.rdataLen;) {
        size_t len = r.rdata[i];
        // A length byte that reaches past the data ends the walk; strings before it have been
        // delivered. In four bytes of data a first length of 3 fits (0 + 1 + 3 = 4), a length of 4
        // does not.
        if (i + 1 + len > r.rdataLen) break;
        each(r.rdata + i + 1, len);
        i += 1 + len;
    }
}

// ---- one line per record

void lineRecord(const Record &r) {
    switch (r.type) {
    case kTypePTR: printf("PTR\t"); break;
    case kTypeSRV: printf("SRV\t"); break;
    case kTypeTXT: printf("TXT\t"); break;
    case kTypeA: printf("A\t"); break;
    default: printf("AAAA\t"); break;
    }
    putName(r.name);
    putchar('\t');
    if (r.type == kTypePTR) putName(r.rdata);
    else if (r.type == kTypeSRV) {
        printf("%u\t%u\t%u\t", (r.rdata[0] << 8) | r.rdata[1], (r.rdata[2] << 8) | r.rdata[3],
               srvPort(r));
        putName(recordTarget(r));
    } else if (r.type == kTypeTXT) {
        bool first = true;
        forTxtStrings(r, [&](const uint8_t *s, size_t len) {
            if (!first) putchar('\t');
            first = false;
            // Keeps an empty string visible as a field. A string that really holds two quotes
            // looks different, because Escape::Script writes each as \034.
            if (len == 0) printf("\"\"");
            putText(s, len, Escape::Script);
        });
    } else putAddress(r);
    putchar('\n');
}

void linesOf(const RecordTable &t, uint16_t type, const uint8_t *name) {
    for (int i = findRecord(t, type, name); i >= 0; i = findRecord(t, type, name, i + 1))
        lineRecord(t.records[i]);
}

// Addresses of one host, printed once per run however many services it has.
struct Hosts {
    // Pointers to names held elsewhere, not copies: the table's records must stay in place while
    // this is in use.
    const uint8_t *done[kMaxRecords] = {};
    int count = 0;
    // Also registers a host it has not met, so a second call for the same host returns true. Call
    // it once, just before printing the addresses.
    bool seen(const uint8_t *host) {
        for (int i = 0; i < count; i++)
            if (sameName(done[i], host)) return true;
        done[count++] = host;
        return false;
    }
};

void linesOfInstance(const RecordTable &t, const uint8_t *instance, Hosts &hosts) {
    linesOf(t, kTypeSRV, instance);
    linesOf(t, kTypeTXT, instance);
    // When two instances share a host, the second prints its SRV and TXT lines but not the
    // addresses again.
    for (int i = findRecord(t, kTypeSRV, instance); i >= 0;
         i = findRecord(t, kTypeSRV, instance, i + 1)) {
        const uint8_t *host = recordTarget(t.records[i]);
        if (hosts.seen(host)) continue;
        linesOf(t, kTypeA, host);
        linesOf(t, kTypeAAAA, host);
    }
}

Hosts printedHosts;

// ---- readable

void showAddresses(const RecordTable &t, uint16_t type, const uint8_t *host) {
    for (int i = findRecord(t, type, host); i >= 0; i = findRecord(t, type, host, i + 1)) {
        printf("  address  ");
        putAddress(t.records[i]);
        putchar('\n');
    }
}

// The instance's name as its responder advertised it (the SRV record's
// owner), which may differ in case from the name asked for.
void showInstance(const RecordTable &t, const uint8_t *instance) {
    int srv = findRecord(t, kTypeSRV, instance);
    putInstance(srv >= 0 ? t.records[srv].name : instance);
    putchar('\n');
    for (int i = findRecord(t, kTypeSRV, instance); i >= 0;
         i = findRecord(t, kTypeSRV, instance, i + 1)) {
        const Record &srv = t.records[i];
        printf("  host     ");
        putName(recordTarget(srv));
        printf("\n  port     %u\n", srvPort(srv));
    }
    for (int i = findRecord(t, kTypeTXT, instance); i >= 0;
         i = findRecord(t, kTypeTXT, instance, i + 1))
        forTxtStrings(t.records[i], [](const uint8_t *s, size_t len) {
            if (len == 0) return;  // an empty TXT record says nothing
            printf("  txt      ");
            putText(s, len);
            putchar('\n');
        });
    for (int i = findRecord(t, kTypeSRV, instance); i >= 0;
         i = findRecord(t, kTypeSRV, instance, i + 1)) {
        showAddresses(t, kTypeA, recordTarget(t.records[i]));
        showAddresses(t, kTypeAAAA, recordTarget(t.records[i]));
    }
    if (findRecord(t, kTypeSRV, instance) < 0) printf("  (not resolved)\n");
}

// Orders PTR targets label by label, ASCII letters folded ("Aa" before "B"),
// so that a list reads the same from run to run whatever order the answers
// came in.
bool before(const uint8_t *a, const uint8_t *b) {
    while (a[0] != 0 && b[0] != 0) {
        for (int i = 1; i <= a[0] && i <= b[0]; i++) {
            uint8_t x = foldAscii(a[i]), y = foldAscii(b[i]);
            if (x != y) return x < y;
        }
        // "print" and "printer" agree over five letters, so the length decides and the shorter
        // label comes first.
        if (a[0] != b[0]) return a[0] < b[0];
        a += a[0] + 1;
        b += b[0] + 1;
    }
    // The name that runs out of labels first comes first. Equal names give false in both
    // directions, so sortedTargets leaves them in the order found.
    return a[0] == 0 && b[0] != 0;
}

// Insertion sort of record indices, not of the records: with targets B, A, C at records 0, 1, 2,
// out becomes 0, then 1 0, then 1 0 2. out needs a slot for each PTR record of the owner.
int sortedTargets(const RecordTable &t, const uint8_t *owner, int *out) {
    int n = 0;
    for (int i = findRecord(t, kTypePTR, owner); i >= 0; i = findRecord(t, kTypePTR, owner, i + 1)) {
        int k = n++;
        for (; k > 0 && before(t.records[i].rdata, t.records[out[k - 1]].rdata); k--)
            out[k] = out[k - 1];
        out[k] = i;
    }
    return n;
}

int order[kMaxRecords];

// One item of a list: a type or an instance's name, or its PTR line.
void printItem(const Options &o, const Record &ptr) {
    if (o.lines) {
        lineRecord(ptr);
        return;
    }
    if (o.mode == Mode::Types) putType(ptr.rdata);
    else putLabel(ptr.rdata);
    putchar('\n');
}

int printList(const Options &o, const RecordTable &t, const uint8_t *owner) {
    int found = sortedTargets(t, owner, order);
    for (int n = 0; n < found; n++) {
        const Record &ptr = t.records[order[n]];
        if (o.resolveAll && !o.lines) {
            if (n > 0) putchar('\n');
            showInstance(t, ptr.rdata);
            continue;
        }
        printItem(o, ptr);
        // One host set serves all instances of the list, so a host's addresses follow the first
        // instance that names it.
        if (o.resolveAll) linesOfInstance(t, ptr.rdata, printedHosts);
    }
    return found;
}

// The PTR targets that follow mode has reported present (all of one name).
struct Shown {
    int count = 0;
    // Copies of the names, because a record has already left the table when its removal is
    // reported.
    uint8_t targets[kMaxRecordsPerName][256];
};
Shown shown;
Record change;  // a removed item, rebuilt for printing

void warnOverflow() {
    fputs("veskmdns-browse: too many records; some are not shown\n", stderr);
}

void printChange(const Options &o, const Record &ptr, bool appeared) {
    fputs(appeared ? (o.lines ? "+\t" : "+ ") : (o.lines ? "-\t" : "- "), stdout);
    printItem(o, ptr);
}

}  // namespace

// Removals are handled first, which frees slots in shown for the appearances. The return value
// leaves removals out: follow() uses it to learn whether anything ever appeared.
int printChanges(const Options &o, const RecordTable &t) {
    const uint8_t *owner = listName(o);
    for (int i = 0; i < shown.count;) {
        bool present = false;
        for (int k = findRecord(t, kTypePTR, owner); k >= 0 && !present;
             k = findRecord(t, kTypePTR, owner, k + 1))
            present = sameName(t.records[k].rdata, shown.targets[i]);
        if (present) {
            i++;
            continue;
        }
        // Type, owner and target are all that printItem reads of a PTR record; the other fields of
        // change are not set.
        change.type = kTypePTR;
        copyName(change.name, owner);
        copyName(change.rdata, shown.targets[i]);
        printChange(o, change, false);
        shown.count--;
        // The last entry fills the gap, and i stays where it is so that the moved entry is checked
        // next.
        copyName(shown.targets[i], shown.targets[shown.count]);
    }
    int appeared = 0;
    for (int k = findRecord(t, kTypePTR, owner); k >= 0; k = findRecord(t, kTypePTR, owner, k + 1)) {
        bool known = false;
        for (int i = 0; i < shown.count && !known; i++)
            known = sameName(t.records[k].rdata, shown.targets[i]);
        // With shown full, a new name is neither stored nor printed; a later call can still report
        // it once a slot is free.
        if (known || shown.count == kMaxRecordsPerName) continue;
        copyName(shown.targets[shown.count++], t.records[k].rdata);
        printChange(o, t.records[k], true);
        appeared++;
    }
    // Kept across calls, so that follow mode warns of an overflow once and not at each change.
    static bool warned = false;
    if (t.overflowed && !warned) warnOverflow();
    warned |= t.overflowed;
    // Output to a pipe is buffered in blocks; without the flush a reader would not see a change
    // until much later.
    fflush(stdout);
    return appeared;
}

void reportNothing(const Options &o) {
    FILE *err = stderr;
    fputs("veskmdns-browse: ", err);
    if (o.mode == Mode::Types) {
        fputs("no service type", err);
    } else if (o.mode == Mode::Browse) {
        fputs("no instance of ", err);
        putType(o.typeName.c, err);
    } else {
        fputc('"', err);
        putLabel(o.instanceName.c, err);
        fputs("\" of ", err);
        // Steps over the instance label to the type: "Office Printer" is quoted, then "_ipp._tcp"
        // follows.
        putType(o.instanceName.c + 1 + o.instanceName.c[0], err);
        fprintf(err, " did not answer within %d s\n", o.waitSeconds);
        return;
    }
    if (o.follow) fputs(" appeared\n", err);
    else fprintf(err, " answered within %d s\n", o.waitSeconds);
}

int printResult(const Options &o, const RecordTable &t) {
    int found;
    if (o.mode != Mode::Resolve) found = printList(o, t, listName(o));
    else {
        const uint8_t *instance = o.instanceName.c;
        // The SRV record decides: an instance known by its TXT record alone counts as not found,
        // and nothing is printed for it.
        found = findRecord(t, kTypeSRV, instance) >= 0 ? 1 : 0;
        if (found && o.lines) linesOfInstance(t, instance, printedHosts);
        else if (found) showInstance(t, instance);
    }
    if (t.overflowed) warnOverflow();
    fflush(stdout);
    return found;
}

}  // namespace browse
