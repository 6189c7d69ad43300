#include "engine/time_queue.h"

namespace mdns {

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

void TimeQueue::unlink(Group &g, Group *&first, Group *&last) {
    (g.timerPrev ? g.timerPrev->timerNext : first) = g.timerNext;
    (g.timerNext ? g.timerNext->timerPrev : last) = g.timerPrev;
    g.timerNext = g.timerPrev = nullptr;
}

// The entry of that time, a new one, or (all in use) the last before it.
int TimeQueue::entryFor(Time due) {
    int at = 0;
    while (at < count_ && entries_[order_[at]].due < due) at++;
    if (at < count_ && entries_[order_[at]].due == due) return order_[at];
    if (count_ == limits::kTimeQueue) return order_[at > 0 ? at - 1 : 0];
    int e = 0;
    while (used_ >> e & 1) e++;
    used_ |= 1u << e;
    for (int i = count_++; i > at; i--) order_[i] = order_[i - 1];
    order_[at] = int8_t(e);
    entries_[e] = {due, nullptr, nullptr};
    return e;
}

void TimeQueue::add(Group &g, Time due, bool front) {
    int e = entryFor(due);
    link(g, entries_[e].first, entries_[e].last, front);
    g.timerAt = int8_t(e);
}

void TimeQueue::drop(int at) {
    used_ &= ~(1u << order_[at]);
    count_--;
    for (int i = at; i < count_; i++) order_[i] = order_[i + 1];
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
        if (e.first == nullptr)
            for (int at = 0; at < count_; at++)
                if (order_[at] == g.timerAt) drop(at);
    }
    g.timerAt = kNone;
}

bool TimeQueue::takeDue(Time now) {
    bool any = false;
    while (count_ > 0 && entries_[order_[0]].due <= now) {
        Entry &e = entries_[order_[0]];
        for (Group *g = e.first; g; g = g->timerNext) g->timerAt = kTaken;
        if (e.first) {
            e.first->timerPrev = takenLast_;
            (takenLast_ ? takenLast_->timerNext : taken_) = e.first;
            takenLast_ = e.last;
            any = true;
        }
        e.first = e.last = nullptr;
        drop(0);
    }
    return any;
}

Time TimeQueue::head() const {
    Time t = count_ > 0 ? entries_[order_[0]].due : kNever;
    if (answersAt < t) t = answersAt;
    return hostUpdateAt < t ? hostUpdateAt : t;
}

}  // namespace mdns
