// A fixed-size queue of timed entries, earliest first (a binary heap);
// entries due at the same time come out in the order they went in. The
// caller keeps what an entry stands for in its own records: a queue that is
// full refuses the entry, and the caller then falls back to a slower path.
#pragma once

#include <cstdint>

namespace mdns {

// Milliseconds of the engine's clock, compared modulo 2^32 (records/record.h
// keeps them the same way).
template <class T, int N> class TimeQueue {
public:
    struct Entry {
        uint32_t due = 0;
        uint32_t seq = 0;  // the order of insertion, among entries of one time
        T item{};
    };

    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == N; }
    int size() const { return size_; }
    // The earliest entry; only when not empty.
    const Entry &head() const { return heap_[0]; }
    void clear() { size_ = 0; }

    // False when the queue is full.
    bool push(uint32_t due, const T &item) {
        if (size_ == N) return false;
        int i = size_++;
        Entry e{due, seq_++, item};
        while (i > 0 && before(e, heap_[(i - 1) / 2])) {
            heap_[i] = heap_[(i - 1) / 2];
            i = (i - 1) / 2;
        }
        heap_[i] = e;
        return true;
    }

    // Takes the earliest entry if it is due at `now`.
    bool popDue(uint32_t now, Entry &out) {
        if (size_ == 0 || int32_t(heap_[0].due - now) > 0) return false;
        out = heap_[0];
        heap_[0] = heap_[--size_];
        siftDown(0);
        return true;
    }

    // Drops every entry for which drop(item) is true.
    template <class F> void removeIf(F drop) {
        int kept = 0;
        for (int i = 0; i < size_; i++)
            if (!drop(heap_[i].item)) heap_[kept++] = heap_[i];
        size_ = kept;
        // The survivors in their old order are no heap in general: rebuild.
        for (int i = size_ / 2 - 1; i >= 0; i--) siftDown(i);
    }

private:
    static bool before(const Entry &a, const Entry &b) {
        int32_t d = int32_t(a.due - b.due);
        return d != 0 ? d < 0 : int32_t(a.seq - b.seq) < 0;
    }
    void siftDown(int i) {
        Entry e = heap_[i];
        for (;;) {
            int c = 2 * i + 1;
            if (c >= size_) break;
            if (c + 1 < size_ && before(heap_[c + 1], heap_[c])) c++;
            if (!before(heap_[c], e)) break;
            heap_[i] = heap_[c];
            i = c;
        }
        heap_[i] = e;
    }

    Entry heap_[N];
    int size_ = 0;
    uint32_t seq_ = 0;
};

}  // namespace mdns
