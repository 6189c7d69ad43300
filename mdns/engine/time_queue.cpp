/*
 * Keeps timed work in two queues, one of records and one of groups, each a fixed array of entries
 * that an EntryOrder lists by time. What falls due together shares an entry and is linked through
 * the records or groups themselves, so adding allocates nothing. Adding finds or opens an entry;
 * takeDue() detaches whole lists from the front and joins them in order of time. An entry is
 * dropped as soon as its list empties, so the first entry in order gives the next deadline.
 */
#include "engine/time_queue.h"

namespace mdns {

// The lowest clear bit of used_ becomes the index: 0b1011 gives 2. Callers check for a full queue
// first, which keeps the index below their limit.
int EntryOrder::open(int at) {
    int e = 0;
    while (used_ >> e & 1) e++;
    used_ |= 1u << e;
    for (int i = count_++; i > at; i--) order_[i] = order_[i - 1];
    order_[at] = int8_t(e);
    return e;
}

void EntryOrder::drop(int at) {
    used_ &= ~(1u << order_[at]);
    count_--;
    for (int i = at; i < count_; i++) order_[i] = order_[i + 1];
}

void EntryOrder::dropEntry(int e) {
    for (int at = 0; at < count_; at++)
        if (order_[at] == e) drop(at);
}

// The entry of that millisecond, a new one, or (all in use) the last before
// it or the first, brought forward to it.
int AnswerQueue::entryFor(Millis due, Time at) {
    // Due times are compared by their signed 32-bit difference, which holds across a wrap:
    // 0xFFFFFFFE counts as before 3, being 5 behind it.
    int i = 0, n = order_.count();
    while (i < n && int32_t(entries_[order_[i]].due - due) < 0) i++;
    if (i < n && entries_[order_[i]].due == due) {
        Entry &e = entries_[order_[i]];
        if (at < e.at) e.at = at;
        return order_[i];
    }
    if (n == limits::kAnswerQueue) {
        // With every entry in use and the first two at 100 and 200, a due of 150 joins 100 and
        // wakes early; a due of 50 moves the first entry to 50.
        if (i > 0) return order_[i - 1];
        entries_[order_[0]].due = due;
        entries_[order_[0]].at = at;
        return order_[0];
    }
    int e = order_.open(i);
    entries_[e] = {at, due, nullptr, nullptr};
    return e;
}

// Takes the records stored from lo to hi off the entry's list; true when
// that leaves it empty.
bool AnswerQueue::cut(Entry &e, const Record *lo, const Record *hi) {
    Record **p = &e.first, *prev = nullptr;
    while (Record *r = *p) {
        // One unsigned comparison tests both ends, since a record below lo wraps to a huge offset.
        if (uintptr_t(r) - uintptr_t(lo) <= uintptr_t(hi) - uintptr_t(lo)) {
            r->queued = false;
            *p = r->pendingNext;
        } else {
            prev = r;
            p = &r->pendingNext;
        }
    }
    e.last = prev;
    return e.first == nullptr;
}

void AnswerQueue::add(Record &r, Millis due, Time at) {
    if (r.queued) {
        Entry &e = entries_[r.answerEntry];
        if (int32_t(e.due - due) <= 0) {
            if (e.due == due && at < e.at) e.at = at;
            retime();
            return;
        }
        // Rescheduled earlier (rare): off its list, found by walking it.
        if (cut(e, &r, &r)) order_.dropEntry(r.answerEntry);
    }
    int e = entryFor(due, at);
    Entry &en = entries_[e];
    r.pendingNext = nullptr;
    (en.last ? en.last->pendingNext : en.first) = &r;
    en.last = &r;
    r.queued = true;
    r.answerEntry = uint8_t(e);
    retime();
}

void AnswerQueue::retime() { head_ = order_.count() > 0 ? entries_[order_[0]].at : kNever; }

void AnswerQueue::remove(const Record *first, const Record *last) {
    // Runs backwards because a drop shifts down only the positions after it, which are already
    // done.
    for (int at = order_.count(); at-- > 0;)
        if (cut(entries_[order_[at]], first, last)) order_.drop(at);
    retime();
}

Record *AnswerQueue::takeDue(Time now, Millis nowMs) {
    Record *taken = nullptr, **tail = &taken;
    while (order_.count() > 0 && int32_t(entries_[order_[0]].due - nowMs) <= 0) {
        Entry &e = entries_[order_[0]];
        *tail = e.first;
        // An open entry holds at least one record, so last is not null here; its own link is null
        // and ends the chain.
        tail = &e.last->pendingNext;
        order_.drop(0);
    }
    for (int at = 0; at < order_.count(); at++) {
        Entry &e = entries_[order_[at]];
        // With nowMs at 1000, a due of 1250 wakes 250 ms after now.
        e.at = now + Time(int32_t(e.due - nowMs)) * kMs;
    }
    retime();
    return taken;
}

void TimeQueue::link(Group &g, Group *&first, Group *&last, bool front) {
    if (front) {
        g.timerPrev = nullptr;
        g.timerNext = first;
        (first ? first->timerPrev : last) = &g;
        first = &g;
    } else {
        g.timerNext = nullptr;
        g.timerPrev = last;
        (last ? last->timerNext : first) = &g;
        last = &g;
    }
}

// The ends passed must be those of the list g is on, as they are rewritten when g is first or
// last.
void TimeQueue::unlink(Group &g, Group *&first, Group *&last) {
    (g.timerPrev ? g.timerPrev->timerNext : first) = g.timerNext;
    (g.timerNext ? g.timerNext->timerPrev : last) = g.timerPrev;
    g.timerNext = g.timerPrev = nullptr;
}

// The entry of that time, a new one, or (all in use) the last before it or
// the first.
int TimeQueue::entryFor(Time due) {
    int at = 0, n = order_.count();
    while (at < n && entries_[order_[at]].due < due) at++;
    if (at < n && entries_[order_[at]].due == due) return order_[at];
    if (n == limits::kTimeQueue) {
        // Before every entry: the first comes forward to its time, so that
        // nothing is held past its time (what it held is put back).
        if (at == 0) entries_[order_[0]].due = due;
        return order_[at > 0 ? at - 1 : 0];
    }
    int e = order_.open(at);
    entries_[e] = {due, nullptr, nullptr};
    return e;
}

void TimeQueue::add(Group &g, Time due, bool front) {
    int e = entryFor(due);
    link(g, entries_[e].first, entries_[e].last, front);
    g.timerAt = int8_t(e);
}

void TimeQueue::take(Group &g) {
    link(g, taken_, takenLast_, false);
    g.timerAt = kTaken;
}

void TimeQueue::remove(Group &g) {
    if (g.timerAt == kTaken) {
        unlink(g, taken_, takenLast_);
    } else if (g.timerAt >= 0) {
        Entry &e = entries_[g.timerAt];
        unlink(g, e.first, e.last);
        // An empty entry left open would keep head() at a time with nothing due.
        if (e.first == nullptr) order_.dropEntry(g.timerAt);
    }
    g.timerAt = kNone;
}

bool TimeQueue::takeDue(Time now) {
    bool any = false;
    while (order_.count() > 0 && entries_[order_[0]].due <= now) {
        Entry &e = entries_[order_[0]];
        // Each group is marked because remove() picks its list by timerAt, and the old index may
        // soon belong to another entry.
        for (Group *g = e.first; g; g = g->timerNext) g->timerAt = kTaken;
        if (e.first) {
            e.first->timerPrev = takenLast_;
            (takenLast_ ? takenLast_->timerNext : taken_) = e.first;
            takenLast_ = e.last;
            any = true;
        }
        e.first = e.last = nullptr;
        order_.drop(0);
    }
    return any;
}

// Groups on the taken list no longer count here, as their entries are gone.
Time TimeQueue::head() const {
    Time t = order_.count() > 0 ? entries_[order_[0]].due : kNever;
    Time a = answers.head();
    if (a < t) t = a;
    return hostUpdateAt < t ? hostUpdateAt : t;
}

}  // namespace mdns
