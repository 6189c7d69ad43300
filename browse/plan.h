// What to ask next: the questions a run still needs answered, and when each
// is due again (RFC 6762 5.2: repeats at least one second apart, the interval
// doubling each time up to an hour).
#pragma once

#include <cstdint>

#include "options.h"
#include "records.h"

namespace browse {

using Micros = int64_t;  // on the monotonic clock

struct Question {
    uint8_t name[256];
    uint16_t type;
};

constexpr int kMaxQuestions = 128;

// _services._dns-sd._udp.local. (RFC 6763 9), in wire form.
const uint8_t *servicesName();

// The questions that are still open given what has been collected: the
// type's PTR list, then SRV and TXT of each instance to resolve, then the
// addresses of each SRV target.
int openQuestions(const Options &opts, const RecordTable &table, Question *out, int max);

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

// Picks from the open questions those due at now (never asked, or their
// interval has passed), marks them asked and copies them to due. Returns
// their number and sets nextDue to the time the next one falls due.
int dueQuestions(Schedule &s, const Question *open, int numOpen, Micros now, Question *due,
                 Micros &nextDue);

}  // namespace browse
