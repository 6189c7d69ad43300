/*
 * Decides what to ask, when to ask it and which records to keep. openQuestions derives the current
 * questions from the options and the table, and dueQuestions picks those whose time has come and
 * tells when to call again. The answers pass wanted() on their way into the table, which in turn
 * opens or closes questions for the next round. The list is rebuilt each time; what lasts between
 * rounds is the Schedule, with the last asking and the interval of each question.
 */
#include "plan.h"

#include <string.h>

#include "types.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace browse {
namespace {

using namespace mdns::wire;

constexpr Micros kFirstInterval = mdns::kSecond;
constexpr Micros kLongestInterval = 3600 * kFirstInterval;  // RFC 6762 5.2: an hour at most
constexpr Micros kShortestRepeat = mdns::kSecond;           // RFC 6762 5.2

// _services._dns-sd._udp.local.: the enumeration labels and "local.".
struct ServicesName {
    uint8_t c[kServicesLabelsLen + sizeof kLocalName];
};
// Joins the two parts at compile time. The size of kLocalName includes its closing root byte, so
// the result is a complete name.
constexpr ServicesName servicesLocal() {
    ServicesName n{};
    for (size_t i = 0; i < kServicesLabelsLen; i++) n.c[i] = kServicesLabels[i];
    for (size_t i = 0; i < sizeof kLocalName; i++) n.c[kServicesLabelsLen + i] = kLocalName[i];
    return n;
}
constexpr ServicesName kServicesName = servicesLocal();

// A question already listed counts as success, so two instances on one host ask for its addresses
// once. False means the list is full and the question was dropped.
bool add(Question *out, int &n, int max, const uint8_t *name, uint16_t type) {
    for (int i = 0; i < n; i++)
        if (out[i].type == type && sameName(out[i].name, name)) return true;
    if (n == max) return false;
    copyName(out[n].name, name);
    out[n++].type = type;
    return true;
}

bool has(const RecordTable &t, uint16_t type, const uint8_t *name) {
    return findRecord(t, type, name) >= 0;
}

// One address of either family is enough; otherwise a host with IPv4 alone would keep its AAAA
// question open for good.
bool hasAddress(const RecordTable &t, const uint8_t *host) {
    return has(t, kTypeA, host) || has(t, kTypeAAAA, host);
}

// SRV and TXT of one instance, and the addresses of its SRV targets.
void askInstance(const RecordTable &t, const uint8_t *instance, Question *out, int &n, int max) {
    if (!has(t, kTypeSRV, instance)) add(out, n, max, instance, kTypeSRV);
    if (!has(t, kTypeTXT, instance)) add(out, n, max, instance, kTypeTXT);
    for (int i = findRecord(t, kTypeSRV, instance); i >= 0;
         i = findRecord(t, kTypeSRV, instance, i + 1)) {
        const uint8_t *host = recordTarget(t.records[i]);
        if (hasAddress(t, host)) continue;
        add(out, n, max, host, kTypeA);
        add(out, n, max, host, kTypeAAAA);
    }
}

// The first of a record's refresh points (80, 85, 90 and 95 % of its TTL,
// RFC 6762 5.2) after the time given; INT64_MAX when all have passed.
Micros refreshAfter(const Record &r, Micros after) {
    Micros ttl = static_cast<Micros>(r.ttl) * mdns::kSecond;
    for (int percent = 80; percent < 100; percent += 5) {
        // A TTL of 120 s gives points 96, 102, 108 and 114 s after receipt. Dividing first loses
        // nothing, as ttl is a whole number of seconds in microseconds.
        Micros at = r.received + ttl / 100 * percent;
        if (at > after) return at;
    }
    return INT64_MAX;
}

// When a question is next due: at once if never asked, at its interval, or
// at the first refresh point since it was last asked of a record that
// answers it, but never within a second of the last asking.
Micros dueAt(const Schedule::Entry &e, const RecordTable &t) {
    // An interval of 0 marks a question never asked; INT64_MIN makes it due at any time.
    if (e.interval == 0) return INT64_MIN;
    Micros at = e.last + e.interval;
    const Question &q = e.question;
    for (int i = findRecord(t, q.type, q.name); i >= 0; i = findRecord(t, q.type, q.name, i + 1)) {
        Micros refresh = refreshAfter(t.records[i], e.last);
        // With a TTL of 10 s the points are 8, 8.5, 9 and 9.5 s: after asking at 8 s the next
        // would be 8.5, and this moves it to 9.
        if (refresh < e.last + kShortestRepeat) refresh = e.last + kShortestRepeat;
        if (refresh < at) at = refresh;
    }
    return at;
}

// Tells whether some record of this type points at name: a PTR record at an instance, an SRV
// record at a host.
bool namedBy(const RecordTable &t, uint16_t type, const uint8_t *name) {
    for (int i = 0; i < t.count; i++)
        if (t.records[i].type == type && sameName(recordTarget(t.records[i]), name)) return true;
    return false;
}

}  // namespace

const uint8_t *servicesName() { return kServicesName.c; }

const uint8_t *listName(const Options &o) {
    return o.mode == Mode::Types ? kServicesName.c : o.typeName.c;
}

// Each kind of record depends on one already in the table: SRV and TXT on a PTR (unless resolving
// one instance), addresses on an SRV. Records offered in another order would be refused, hence the
// rounds in takeResponse.
bool wanted(const Options &o, const RecordTable &t, uint16_t type, const uint8_t *name) {
    switch (type) {
    case kTypePTR:
        return o.mode != Mode::Resolve && sameName(name, listName(o));
    case kTypeSRV:
    case kTypeTXT:
        if (o.mode == Mode::Resolve) return sameName(name, o.instanceName.c);
        return o.resolveAll && namedBy(t, kTypePTR, name);
    case kTypeA:
    case kTypeAAAA:
        return (o.mode == Mode::Resolve || o.resolveAll) && namedBy(t, kTypeSRV, name);
    }
    return false;
}

int openQuestions(const Options &o, const RecordTable &t, Question *out, int max) {
    int n = 0;
    switch (o.mode) {
    case Mode::Types:
        add(out, n, max, kServicesName.c, kTypePTR);
        break;
    case Mode::Browse:
        // The list question stays open even when answered, since further responders may have
        // instances; those of askInstance close once the table has an answer.
        add(out, n, max, o.typeName.c, kTypePTR);
        if (!o.resolveAll) break;
        for (int i = findRecord(t, kTypePTR, o.typeName.c); i >= 0;
             i = findRecord(t, kTypePTR, o.typeName.c, i + 1))
            askInstance(t, t.records[i].rdata, out, n, max);
        break;
    case Mode::Resolve:
        askInstance(t, o.instanceName.c, out, n, max);
        break;
    }
    return n;
}

// When this holds, askInstance finds nothing left to ask, so no question is open.
bool resolveComplete(const Options &o, const RecordTable &t) {
    const uint8_t *instance = o.instanceName.c;
    if (!has(t, kTypeSRV, instance) || !has(t, kTypeTXT, instance)) return false;
    for (int i = findRecord(t, kTypeSRV, instance); i >= 0;
         i = findRecord(t, kTypeSRV, instance, i + 1))
        if (!hasAddress(t, recordTarget(t.records[i]))) return false;
    return true;
}

// due needs room for numOpen questions. nextDue is the earliest time over the open questions that
// have an entry, INT64_MAX if there are none.
int dueQuestions(Schedule &s, const Question *open, int numOpen, const RecordTable &t,
                 Micros now, Question *due, Micros &nextDue) {
    int n = 0;
    nextDue = INT64_MAX;
    for (int i = 0; i < numOpen; i++) {
        Schedule::Entry *e = nullptr;
        for (int j = 0; j < s.count && !e; j++)
            if (s.entries[j].question.type == open[i].type &&
                sameName(s.entries[j].question.name, open[i].name))
                e = &s.entries[j];
        // Entries are not removed, so a question that closes and opens again goes on with its old
        // interval. With the schedule full, a new question is not asked.
        if (!e) {
            if (s.count == kMaxQuestions) continue;
            e = &s.entries[s.count++];
            e->question = open[i];
            e->last = 0;
            e->interval = 0;
        }
        if (now >= dueAt(*e, t)) {
            // A refresh between the repeats leaves their interval as it is.
            if (e->interval == 0 || now >= e->last + e->interval)
                e->interval = e->interval == 0 ? kFirstInterval
                              : e->interval < kLongestInterval / 2 ? e->interval * 2
                                                                   : kLongestInterval;
            // Asked at 0, a question is due again at 1, 3 and 7 s as its interval goes 1, 2, 4.
            // After 1024 and 2048 s it becomes 3600, because 2048 is not below half of that.
            e->last = now;
            due[n++] = open[i];
        }
        // Worked out anew, because asking has just changed last and perhaps the interval.
        Micros at = dueAt(*e, t);
        if (at < nextDue) nextDue = at;
    }
    return n;
}

}  // namespace browse
