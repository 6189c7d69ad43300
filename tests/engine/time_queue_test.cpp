// The time queue (engine/time_queue.h) alone: groups come out in order of
// time, those of one time in the order added (the front ones first), a full
// queue puts a group with the last entry before its time (never one after
// it, but for a time before them all), and a group leaves from anywhere.
// The answers' queue likewise by millisecond, where a record rescheduled
// earlier moves and a full queue never holds one past its time.
#include <gtest/gtest.h>

#include <vector>

#include "engine/time_queue.h"

using namespace mdns;

namespace {

std::vector<int> takenIds(const TimeQueue &q, const std::vector<Group> &gs) {
    std::vector<int> out;
    for (Group *g = q.taken(); g; g = g->timerNext) out.push_back(int(g - gs.data()));
    return out;
}

TEST(TimeQueue, OrderSameTimesAndRemoval) {
    std::vector<Group> g(6);
    TimeQueue q;
    EXPECT_EQ(q.head(), kNever);
    q.add(g[0], 300);
    q.add(g[1], 100);
    q.add(g[2], 300);
    q.add(g[3], 200);
    q.add(g[4], 300, true);  // at the front of its time
    q.add(g[5], 100);
    EXPECT_EQ(q.head(), 100);
    Record answer;
    q.answers.add(answer, 0, 150);  // an answer due in millisecond 0, at 150
    q.hostUpdateAt = 50;
    EXPECT_EQ(q.head(), 50);
    q.hostUpdateAt = kNever;
    // Out of the middle, the end and the front of their lists; g[3] alone
    // in its time takes the entry with it.
    q.remove(g[2]);
    q.remove(g[3]);
    q.remove(g[3]);  // no longer there: nothing happens
    EXPECT_EQ(g[3].timerAt, TimeQueue::kNone);
    EXPECT_FALSE(q.takeDue(99));
    EXPECT_TRUE(q.takeDue(250));
    EXPECT_EQ(takenIds(q, g), (std::vector<int>{1, 5}));
    EXPECT_EQ(q.head(), 150);  // the answers' time
    EXPECT_EQ(q.answers.takeDue(150, 0), &answer);
    EXPECT_EQ(q.head(), 300);
    EXPECT_TRUE(q.takeDue(300));
    EXPECT_EQ(takenIds(q, g), (std::vector<int>{1, 5, 4, 0}));
    EXPECT_EQ(q.head(), kNever);
    // Off the taken list from its middle and its ends.
    q.remove(g[5]);
    q.remove(g[0]);
    EXPECT_EQ(takenIds(q, g), (std::vector<int>{1, 4}));
    q.remove(g[1]);
    q.remove(g[4]);
    EXPECT_EQ(q.taken(), nullptr);
    // Entries freed are used again.
    q.add(g[2], 400);
    EXPECT_EQ(q.head(), 400);
}

TEST(TimeQueue, AFullQueueUsesTheLastTimeBefore) {
    constexpr int n = limits::kTimeQueue;
    std::vector<Group> g(n + 3);
    TimeQueue q;
    for (int i = 0; i < n; i++) q.add(g[i], 1000 * (i + 1));
    // Between 1000 and 2000; past the last; before the first.
    q.add(g[n], 1900);
    q.add(g[n + 1], 1000 * n + 500);
    q.add(g[n + 2], 10);
    // The one before every entry brings the first forward: nothing is
    // taken past its time.
    EXPECT_EQ(q.head(), 10);
    ASSERT_TRUE(q.takeDue(10));
    EXPECT_EQ(takenIds(q, g), (std::vector<int>{0, n, n + 2}));
    ASSERT_TRUE(q.takeDue(2000));
    EXPECT_EQ(takenIds(q, g), (std::vector<int>{0, n, n + 2, 1}));
    ASSERT_TRUE(q.takeDue(1000 * n));
    std::vector<int> all = takenIds(q, g);
    EXPECT_EQ(all.size(), size_t(n + 3));
    EXPECT_EQ(all.back(), n + 1);
    EXPECT_EQ(q.head(), kNever);
}

std::vector<int> takenIds(Record *r, const std::vector<Record> &rs) {
    std::vector<int> out;
    for (; r; r = r->pendingNext) out.push_back(int(r - rs.data()));
    return out;
}

TEST(AnswerQueue, OrderSameMillisecondAndRescheduling) {
    std::vector<Record> r(5);
    AnswerQueue q;
    EXPECT_EQ(q.head(), kNever);
    q.add(r[0], 30, 30 * kMs + 500);
    q.add(r[1], 10, 10 * kMs + 700);
    q.add(r[2], 30, 30 * kMs + 200);  // the same millisecond: wakes at the earlier
    q.add(r[3], 20, 20 * kMs + 100);
    EXPECT_EQ(q.head(), 10 * kMs + 700);
    q.add(r[0], 40, 40 * kMs);  // later than its entry: stays there
    q.add(r[2], 10, 10 * kMs + 800);  // earlier: moves, to the end of that time
    q.add(r[3], 5, 5 * kMs + 300);    // its entry, left empty, goes
    q.add(r[4], 20, 20 * kMs + 400);
    EXPECT_EQ(q.head(), 5 * kMs + 300);
    EXPECT_EQ(q.takeDue(4 * kMs + 999, 4), nullptr);
    Record *t = q.takeDue(10 * kMs + 900, 10);
    EXPECT_EQ(takenIds(t, r), (std::vector<int>{3, 1, 2}));
    EXPECT_TRUE(r[1].queued);  // until the caller puts it back or clears it
    // Those left are reckoned from the wake's phase within its millisecond.
    EXPECT_EQ(q.head(), 20 * kMs + 900);
    for (Record *x : {&r[1], &r[2], &r[3]}) x->queued = false;
    q.add(r[1], 30, 30 * kMs);
    EXPECT_EQ(takenIds(q.takeDue(35 * kMs, 35), r), (std::vector<int>{4, 0, 1}));
    EXPECT_EQ(q.head(), kNever);
}

TEST(AnswerQueue, RemovalByStorage) {
    std::vector<Record> r(6);
    AnswerQueue q;
    for (int i = 0; i < 5; i++) q.add(r[size_t(i)], 10, 10 * kMs);
    q.add(r[5], 20, 20 * kMs);
    q.remove(&r[0], &r[0]);  // the front of a list
    q.remove(&r[2], &r[2]);  // its middle
    q.remove(&r[4], &r[5]);  // its end, and the whole of the next entry
    EXPECT_FALSE(r[4].queued);
    EXPECT_TRUE(r[3].queued);
    q.add(r[0], 10, 10 * kMs);  // joins after the last one left
    EXPECT_EQ(takenIds(q.takeDue(30 * kMs, 30), r), (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(q.head(), kNever);
}

TEST(AnswerQueue, AFullQueueNeverHoldsOnePastItsTime) {
    constexpr int n = limits::kAnswerQueue;
    std::vector<Record> r(n + 3);
    AnswerQueue q;
    for (int i = 0; i < n; i++) q.add(r[size_t(i)], Millis(100 * (i + 1)), 100 * (i + 1) * kMs);
    q.add(r[n], 150, 150 * kMs);                            // joins the entry of 100
    q.add(r[n + 1], Millis(100 * n + 50), (100 * n + 50) * kMs);  // joins the last
    q.add(r[n + 2], 10, 10 * kMs);                          // brings the first forward
    EXPECT_EQ(q.head(), 10 * kMs);
    EXPECT_EQ(takenIds(q.takeDue(10 * kMs, 10), r), (std::vector<int>{0, n, n + 2}));
    EXPECT_EQ(q.head(), 200 * kMs);
    std::vector<int> rest = takenIds(q.takeDue(100 * n * kMs, Millis(100 * n)), r);
    EXPECT_EQ(rest.size(), size_t(n));
    EXPECT_EQ(rest.back(), n + 1);
}

}  // namespace
