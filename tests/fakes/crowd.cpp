/*
 * Judges the nodes purely from the link's log, read in the order the packets were sent. A query
 * that carries authority records is taken as a probe, and on a node with both families its IPv6
 * copy is skipped when rounds are counted. hostsHeld turns one node's probes on one interface into
 * a timeline, and recordsForHostsNotHeld checks the live records of responses against it. That
 * needs the probes still in the log: if they were cleared away, the host's records are reported as
 * not held. repeatedMulticasts makes its own pass, remembering when each record last went out.
 */
#include "crowd.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace fakes {

namespace {

namespace w = mdns::wire;

// DNS names compare without regard to case. The cast matters because tolower is undefined for
// negative char values, which label bytes above 127 can be.
std::string lower(std::string s) {
    for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isProbe(const Sent &s) { return !s.msg.isResponse() && !s.msg.authority.empty(); }

// The copy to the IPv6 group of a packet a node on both families sent to
// the IPv4 group as well: a round or a probe counts once.
bool secondCopy(const Link &link, const Sent &s) {
    // The sign test must come first, since a negative sender has no entry in nodes. The config
    // consulted is the node's present one, not the one at sending time.
    return s.from >= 0 && s.dst.addr.family == 6 && link.nodes[size_t(s.from)]->config.ipv4;
}

bool endsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The host names a record names: an SRV's target, an address record's
// owner, a reverse-mapping PTR's target.
std::string hostNamed(const DecodedRecord &r) {
    switch (r.type) {
    // The data reads "port target", so "8000 alpha.local." yields "alpha.local.".
    case w::kTypeSRV: return r.data.substr(r.data.find(' ') + 1);
    case w::kTypeA:
    case w::kTypeAAAA: return r.name;
    case w::kTypePTR:
        if (endsWith(r.name, ".in-addr.arpa.") || endsWith(r.name, ".ip6.arpa.")) return r.data;
        return "";
    default: return "";
    }
}

}  // namespace

bool isHostName(const std::string &name) {
    size_t dot = name.find('.');
    // Exactly one label may stand before the suffix: "alpha.local." passes, while
    // "Printer._ipp._tcp.local." fails because the text from its first dot is longer than
    // ".local.".
    return dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".local.") == 0;
}

int probeRounds(const Link &link, int node, const std::function<bool(const std::string &)> &match) {
    // Counts questions, not packets: one probe packet that opens rounds for two accepted names
    // adds two.
    int rounds = 0;
    for (const auto &s : link.log)
        if (s.from == node && isProbe(s) && !secondCopy(link, s))
            for (const auto &q : s.msg.questions)
                rounds += q.type == w::kTypeANY && q.unicastResponse && match(q.name);
    return rounds;
}

std::vector<HostHeld> hostsHeld(const Link &link, int node, uint32_t ifIndex) {
    // Only the last entry can still be open, with until at kNever; a new round closes it before
    // another is added.
    std::vector<HostHeld> held;
    std::string candidate;
    int probesSeen = 0;
    for (const auto &s : link.log) {
        if (s.from != node || s.ifIndex != ifIndex || !isProbe(s) || secondCopy(link, s)) continue;
        for (const auto &q : s.msg.questions) {
            if (q.type != w::kTypeANY || !isHostName(q.name)) continue;
            if (q.unicastResponse) {
                // A new round: whatever was held or about to be ends here,
                // unless it is the name held, probed again (for a new
                // address) while it stays in use.
                std::string name = lower(q.name);
                bool again = !held.empty() && held.back().until == mdns::kNever && held.back().name == name &&
                             held.back().from <= s.at;
                // A name whose hold had not yet begun is dropped altogether. With a third probe at
                // 500 ms the hold would start at 750 ms, so a new round at 600 ms leaves an empty
                // interval.
                if (!again && !held.empty() && held.back().until == mdns::kNever) {
                    held.back().until = s.at;
                    if (held.back().until <= held.back().from) held.pop_back();
                }
                candidate = name;
                // Starting at 3 makes the next probe count as the fourth, so probing a held name
                // again cannot add a second entry for it.
                probesSeen = again ? 3 : 1;
            } else if (lower(q.name) == candidate && ++probesSeen == 3) {
                held.push_back({candidate, s.at + 250 * kMs, mdns::kNever});
            }
        }
    }
    return held;
}

std::vector<std::string> recordsForHostsNotHeld(const Link &link) {
    std::map<std::pair<int, uint32_t>, std::vector<HostHeld>> timelines;
    std::vector<std::string> out;
    for (const auto &s : link.log) {
        if (s.from < 0 || !s.msg.isResponse()) continue;
        auto key = std::make_pair(s.from, s.ifIndex);
        auto it = timelines.find(key);
        // The timeline covers the whole log and is worked out once per node and interface, then
        // reused for later packets.
        if (it == timelines.end()) it = timelines.emplace(key, hostsHeld(link, s.from, s.ifIndex)).first;
        for (const auto *section : {&s.msg.answers, &s.msg.additional})
            for (const auto &r : *section) {
                std::string host = lower(hostNamed(r));
                if (r.ttl == 0 || host.empty()) continue;
                bool held = std::any_of(it->second.begin(), it->second.end(), [&](const HostHeld &h) {
                    // The end is exclusive: a record sent at the very moment the next name's
                    // probing starts counts as not held.
                    return h.name == host && h.from <= s.at && s.at < h.until;
                });
                if (!held)
                    out.push_back("at " + std::to_string(s.at / kMs) + " ms node " + std::to_string(s.from) +
                                  " on interface " + std::to_string(s.ifIndex) + ": " + r.text());
            }
    }
    return out;
}

std::vector<std::string> repeatedMulticasts(const Link &link, Time slack) {
    // When each name was probed and by whom, per interface and family.
    std::map<std::string, std::vector<std::pair<Time, int>>> probed;
    std::map<std::string, Time> last;  // node, where, record -> when last multicast
    std::vector<std::string> out;
    for (const Sent &s : link.log) {
        if (s.from < 0 || !s.multicast()) continue;
        std::string where = std::to_string(s.ifIndex) + " over IPv" + std::to_string(s.dst.addr.family);
        if (isProbe(s)) {
            for (const auto &r : s.msg.authority) probed[where + " " + lower(r.name)].emplace_back(s.at, s.from);
            continue;
        }
        if (!s.msg.isResponse()) continue;
        for (const auto &r : s.msg.answers) {
            // Skipped before the time is stored, so a goodbye neither counts as a repeat nor
            // restarts the interval.
            if (r.ttl == 0) continue;
            std::string key = std::to_string(s.from) + " " + where + " " + lower(r.text());
            auto it = last.find(key);
            if (it != last.end()) {
                Time gap = s.at - it->second;
                bool defence = false;
                const auto &probes = probed[where + " " + lower(r.name)];
                // Walks back from the latest probe and can stop at the first one that is too old,
                // because the times were added in log order. A node's own probes do not excuse its
                // repeat.
                for (auto p = probes.rbegin(); p != probes.rend() && p->first >= it->second - slack && !defence; ++p)
                    defence = p->second != s.from;
                // A gap of 400 ms is reported unless it was a defence; a gap of 100 ms is reported
                // either way.
                if (gap < 250 * kMs || (gap < kSec && !defence))
                    out.push_back("at " + std::to_string(s.at / kMs) + " ms node " + std::to_string(s.from) +
                                  " on interface " + where + ": " + r.text() + " again after " +
                                  std::to_string(gap / kMs) + " ms" + (defence ? " (a defence)" : ""));
            }
            last[key] = s.at;
        }
    }
    return out;
}

}  // namespace fakes
