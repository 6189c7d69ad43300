// The time queue (engine/time_queue.h) alone: groups come out in order of
// time, those of one time in the order added (the front ones first), a full
// queue puts a group with the last entry before its time (never one after
// it, but for a time before them all), and a group leaves from anywhere.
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
    EXPECT_EQ(q.head(), 1000);
    ASSERT_TRUE(q.takeDue(1000));
    EXPECT_EQ(takenIds(q, g), (std::vector<int>{0, n, n + 2}));
    ASSERT_TRUE(q.takeDue(2000));
    EXPECT_EQ(takenIds(q, g), (std::vector<int>{0, n, n + 2, 1}));
    ASSERT_TRUE(q.takeDue(1000 * n));
    std::vector<int> all = takenIds(q, g);
    EXPECT_EQ(all.size(), size_t(n + 3));
    EXPECT_EQ(all.back(), n + 1);
    EXPECT_EQ(q.head(), kNever);
}

}  // namespace
