// What to ask next: the questions a run still needs answered, and when each
// is due again (RFC 6762 5.2: repeats at least one second apart, the interval
// doubling each time up to an hour, and again at 80, 85, 90 and 95 % of the
// TTL of a record that answers it); and which records a run keeps.
#pragma once

#include <cstdint>

#include "options.h"
#include "records.h"

namespace browse {

struct Question {
    uint8_t name[256];
    uint16_t type;
};

constexpr int kMaxQuestions = 128;

// _services._dns-sd._udp.local. (RFC 6763 9), in wire form.
const uint8_t *servicesName();

// The name whose PTR records a list shows: the types, or the instances of
// the type given.
const uint8_t *listName(const Options &opts);

// The questions that are still open given what has been collected: the
// type's PTR list, then SRV and TXT of each instance to resolve, then the
// addresses of each SRV target.
int openQuestions(const Options &opts, const RecordTable &table, Question *out, int max);

// Whether a record belongs to what the run looks for: the PTR records of
// the list (types or instances); resolving, the SRV and TXT records of the
// instances to resolve and the addresses of the hosts their SRV records in
// the table name. Anything else a response carries is not kept, so it takes
// no room.
bool wanted(const Options &opts, const RecordTable &table, uint16_t type, const uint8_t *name);

// Resolve mode: the instance's SRV and TXT records and at least one address
// of every SRV target are in.
bool resolveComplete(const Options &opts, const RecordTable &table);

struct Schedule {
    struct Entry {
        Question question;
        Micros last;
        Micros interval;
    };
    int count = 0;
    Entry entries[kMaxQuestions];
};

// Picks from the open questions those due at now (never asked, their
// interval has passed, or a record in the table that answers it has reached
// a refresh point since it was last asked, and that at least a second ago),
// marks them asked and copies them to due. Returns their number and sets
// nextDue to the time the next one falls due.
int dueQuestions(Schedule &s, const Question *open, int numOpen, const RecordTable &table,
                 Micros now, Question *due, Micros &nextDue);

}  // namespace browse
