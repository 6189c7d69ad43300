// The engine's timed work in order of time (RFC 6762 8: probes and
// announcements; 6, 7.2: delayed answers; 8.4: the host's update).
//
// The groups with a probe or an announcement due are kept by their due time
// in a fixed number of entries (limits::kTimeQueue), each with the list of
// the groups due then, linked through the groups themselves; the records
// with multicast answers scheduled likewise (limits::kAnswerQueue), and the
// host's update has one deadline beside them. A wake takes the entries that
// are due and nothing else: their groups go to the list the run works
// through (taken), their records to the responder; the next deadline is the
// head of the queues.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "records/group.h"
#include "records/record.h"
#include "types.h"

namespace mdns {

// The entries of a queue in use, in order of time: order(at) is the index
// of the at-th. Set when taken into use: the engine is made without zeroing
// its storage.
class EntryOrder {
public:
    int count() const { return count_; }
    int operator[](int at) const { return order_[at]; }
    // A free entry, now the at-th.
    int open(int at);
    // The at-th entry is free again.
    void drop(int at);
    // Drops the entry, wherever it is.
    void dropEntry(int e);

private:
    static constexpr int kMax = 32;
    static_assert(limits::kTimeQueue <= kMax && limits::kAnswerQueue <= kMax, "a bit of used_ for each entry");
    int8_t order_[kMax];
    int count_ = 0;
    uint32_t used_ = 0;  // a bit for each entry in use
};

// The records with multicast answers scheduled, each in one entry at or
// before the earliest of its answers' due times (IfTimes::due, the slots
// and families of Record::pendingMask), linked through Record::pendingNext.
// The times are whole milliseconds of the engine's clock; an entry wakes in
// its millisecond at the clock's phase within one when last looked at (the
// schedule, or the last wake), as every answer's time is reckoned.
class AnswerQueue {
public:
    // The record, with an answer due in millisecond `due` (at `at` on the
    // engine's clock), joins the entry of that time at the end, unless it
    // is in one at or before it already; in one after it, it moves. With
    // every entry in use it joins the last entry before its time (taken
    // then, too early, it is put back), or the first is brought forward.
    void add(Record &r, Millis due, Time at);
    // The records stored from first to last (a service's, an address's)
    // leave.
    void remove(const Record *first, const Record *last);
    // The records of every entry due by the millisecond of `now` leave the
    // queue (still Record::queued: the caller puts each back or clears it),
    // linked in order of time; the entries left are reckoned anew from now.
    // Nothing joins while the caller works through them.
    Record *takeDue(Time now, Millis nowMs);
    Time head() const { return head_; }

private:
    struct Entry {
        Time at;
        Millis due;
        Record *first, *last;
    };
    int entryFor(Millis due, Time at);
    bool cut(Entry &e, const Record *lo, const Record *hi);
    // head_ after a change: a wake with nothing due reads one field.
    void retime();

    Entry entries_[limits::kAnswerQueue];
    EntryOrder order_;
    Time head_ = kNever;
};

class TimeQueue {
public:
    static constexpr int8_t kNone = -1;   // Group::timerAt: not in the queue
    static constexpr int8_t kTaken = -2;  // on the taken list

    // The group (not in the queue) joins the entry of its time, at the end
    // (or at the front). With every entry in use it joins the last entry
    // before its time (taken then, too early, it is put back), or the
    // first, brought forward to its time.
    void add(Group &g, Time due, bool front = false);
    // The group (not in the queue) joins the end of the taken list.
    void take(Group &g);
    // Out of its entry or off the taken list; nothing for a group in neither.
    void remove(Group &g);
    // The groups of every entry due at `now` join the end of the taken
    // list, in order of time; true when there were any.
    bool takeDue(Time now);
    Group *taken() const { return taken_; }

    AnswerQueue answers;
    // The time of the host's update (kNever: none).
    Time hostUpdateAt = kNever;

    // The earliest time anything is due.
    Time head() const;

private:
    // Set when taken into use.
    struct Entry {
        Time due;
        Group *first, *last;
    };
    static void link(Group &g, Group *&first, Group *&last, bool front);
    static void unlink(Group &g, Group *&first, Group *&last);
    int entryFor(Time due);

    Entry entries_[limits::kTimeQueue];
    EntryOrder order_;
    Group *taken_ = nullptr, *takenLast_ = nullptr;
};

}  // namespace mdns
