// The engine's timed work in order of time (RFC 6762 8: probes and
// announcements; 6, 7.2: delayed answers; 8.4: the host's update).
//
// The groups with a probe or an announcement due are kept by their due time
// in a fixed number of entries (limits::kTimeQueue), each with the list of
// the groups due then, linked through the groups themselves; answers and the
// host's update each have one deadline beside them. A wake takes the entries
// that are due and nothing else: their groups go to the list the run works
// through (taken), and the next deadline is the queue's head.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "records/group.h"
#include "types.h"

namespace mdns {

class TimeQueue {
public:
    static constexpr int8_t kNone = -1;   // Group::timerAt: not in the queue
    static constexpr int8_t kTaken = -2;  // on the taken list

    // The group (not in the queue) joins the entry of its time, at the end
    // (or at the front). With every entry in use it joins the last entry
    // before its time (taken then, too early, it is put back), or the first.
    void add(Group &g, Time due, bool front = false);
    // The group (not in the queue) joins the end of the taken list.
    void take(Group &g);
    // Out of its entry or off the taken list; nothing for a group in neither.
    void remove(Group &g);
    // The groups of every entry due at `now` join the end of the taken
    // list, in order of time; true when there were any.
    bool takeDue(Time now);
    Group *taken() const { return taken_; }

    // The time of the first answer due, and of the host's update (kNever:
    // none).
    Time answersAt = kNever;
    Time hostUpdateAt = kNever;

    // The earliest time anything is due.
    Time head() const;

private:
    // Set when taken into use (used_): the engine is made without zeroing
    // its storage.
    struct Entry {
        Time due;
        Group *first, *last;
    };
    static void link(Group &g, Group *&first, Group *&last, bool front);
    static void unlink(Group &g, Group *&first, Group *&last);
    int entryFor(Time due);
    void drop(int at);  // the entry at order_[at], empty now

    Entry entries_[limits::kTimeQueue];
    int8_t order_[limits::kTimeQueue];  // the first count_: the entries in use, by time
    int count_ = 0;
    uint32_t used_ = 0;  // a bit for each entry in use
    Group *taken_ = nullptr, *takenLast_ = nullptr;
};

}  // namespace mdns
