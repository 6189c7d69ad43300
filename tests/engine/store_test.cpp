// The record store (records/store.h) against a plain model: after every
// change each name gives exactly its records, in their order, with the
// copies marked, however the names share buckets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core_limits.h"
#include "records/store.h"
#include "wire/name.h"

using namespace mdns;

namespace {

std::string wireName(const std::string &text) {
    domainname n;
    const uint8_t *end = wire::makeNameFromPresentation(&n, text.c_str());
    return std::string(reinterpret_cast<const char *>(n.c), size_t(end - n.c));
}
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

struct Model {
    std::vector<std::vector<Record *>> byName;  // in store order
};

// Names of which many fall into one bucket, so that the chain of first
// records is long and its links are relinked from every position.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int i = 0; out.size() < 60; i++) {
        char text[40];
        snprintf(text, sizeof text, "Service %d._http._tcp.local", i);
        std::string n = wireName(text);
        if (wire::nameHash(bytes(n)) % limits::kIndexBuckets == 7 || i % 50 == 0) out.push_back(n);
    }
    return out;
}

TEST(RecordStore, MatchesAModelThroughAddsCopiesAndRemovals) {
    std::vector<std::string> ns = names();
    std::vector<Record> recs(600);
    std::vector<int> nameOf(recs.size(), -1);  // -1: not in the store
    Model m;
    m.byName.resize(ns.size());
    RecordStore store;
    std::mt19937 rng(42);
    auto check = [&](int step) {
        for (size_t n = 0; n < ns.size(); n++) {
            // Found under the name in other letter cases too.
            std::string upper = ns[n];
            for (char &c : upper) c = char(toupper(c));
            std::vector<Record *> got;
            std::vector<bool> copies;
            for (Record *r = store.find(bytes(upper)); r; r = r->next) {
                got.push_back(r);
                copies.push_back(r->copy);
            }
            ASSERT_EQ(got, m.byName[n]) << "step " << step << " name " << n;
            for (size_t i = 1; i < got.size(); i++)
                EXPECT_EQ(RecordStore::before(*got[i]), got[i - 1]) << "step " << step << " name " << n;
            for (size_t i = 0; i < got.size(); i++) {
                // A copy follows a record of its own run; the first of a
                // name is never a copy.
                bool expectCopy = got[i]->port != 0 && i > 0 && got[i - 1]->port == got[i]->port;
                EXPECT_EQ(copies[i], expectCopy) << "step " << step << " name " << n << " at " << i;
            }
        }
    };
    for (int step = 0; step < 3000; step++) {
        size_t i = rng() % recs.size();
        Record &r = recs[i];
        if (nameOf[i] >= 0) {
            auto &list = m.byName[size_t(nameOf[i])];
            list.erase(std::find(list.begin(), list.end(), &r));
            store.remove(r);
            nameOf[i] = -1;
            r.port = 0;
        } else if (rng() % 3 == 0 && step > 0) {
            // A copy of a record in the store: right behind it, in its run
            // (port).
            size_t j = rng() % recs.size();
            if (nameOf[j] < 0) continue;
            auto &list = m.byName[size_t(nameOf[j])];
            if (recs[j].port == 0) recs[j].port = uint16_t(j + 1);
            r.name = recs[j].name;
            r.port = recs[j].port;
            list.insert(std::find(list.begin(), list.end(), &recs[j]) + 1, &r);
            store.addCopy(r, recs[j]);
            nameOf[i] = nameOf[j];
        } else {
            size_t n = rng() % ns.size();
            r.name = bytes(ns[n]);
            r.port = 0;
            auto &list = m.byName[n];
            list.insert(list.begin(), &r);
            store.add(r);
            nameOf[i] = int(n);
        }
        if (step % 50 == 0) check(step);
    }
    check(-1);
    // Removing what is not in the store changes nothing.
    Record stray;
    stray.name = bytes(ns[0]);
    store.remove(stray);
    check(-2);
    EXPECT_EQ(store.find(bytes(wireName("absent._http._tcp.local"))), nullptr);
}

}  // namespace
