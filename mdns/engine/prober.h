// The prober (RFC 6762 8.1, 8.2): each name of ours probed three times,
// 250 ms apart, on every link it is published on, before it is announced;
// a name in use defended against another host's probe, one still probed
// settled by the tie-break; what follows a conflict (9): probing again, or
// giving the name up for a new one. Its own state: the probes of other
// hosts seen a moment ago (a copy over the other family is the same probe),
// the time of a first probe that names registered meanwhile share, and the
// tie-break's scratch space.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "engine/announcer.h"
#include "engine/conflicts.h"
#include "engine/context.h"
#include "engine/output.h"
#include "wire/reader.h"

namespace mdns {

class Prober {
public:
    Prober(Context &c, Output &out, Announcer &announcer, Conflicts &conflicts)
        : c_(c), out_(out), announcer_(announcer), conflicts_(conflicts) {}

    // Probing from the start; after a lost tie-break (afterLoss) a second on
    // (RFC 6762 8.2), and still answered meanwhile where it is in use.
    void start(Group &g, Time now, bool afterLoss = false);
    // Probes a name once more on every link (a new link or address, RFC 6762
    // 13). A name in use stays in use meanwhile; one still being probed
    // starts over, so the new link gets all three probes.
    void again(Group &g, Time now);
    // The service under the label given, or a name of the conflict
    // handling's choice (null), probed from the start. False when the name
    // would be too long.
    bool probeUnder(Service &s, const uint8_t *label, Time now);
    // The probes of the groups the run has taken that are due, and the
    // names won by their third.
    void run(Time now);

    // Is the probe the copy of one that came over the other family a moment
    // ago (defended, but no second tie-break)?
    bool copyOf(int slot, uint8_t family, const wire::PacketIndex &pkt, Time now);
    // The reply to one probe packet, with the generation that marks what it
    // holds.
    struct Reply {
        Output::Destination &d;
        wire::Packetizer &p;
        uint32_t gen;
        bool copy;  // copyOf: defended, but no tie-break
    };
    // Another host's probe claims the question's name, which is g's.
    void handleProbe(int slot, const wire::PacketIndex &pkt, const wire::Question &q, Group &g,
                     Reply &reply, Time now);
    // Another host's record claims g's name (RFC 6762 9), or (lost) g lost
    // too many tie-breaks in a row.
    void conflicted(Group &g, Time now, bool lost = false);

private:
    // A probe for a name of ours as it arrived (copyOf).
    struct ProbeSeen {
        uint32_t hash = 0;  // of the whole packet; 0 for an unused entry
        Millis at = 0;
        int8_t slot = -1;
        uint8_t family = 0;
        bool copied = false;  // its copy over the other family came
    };
    void sendProbes(int slot, Group **groups, int n);
    bool hostWonFor(const Service &s);
    void won(Group &g, Time now);
    void holdForHost();
    void renameHost(Time now);

    Context &c_;
    Output &out_;
    Announcer &announcer_;
    Conflicts &conflicts_;
    Time firstProbeAt_ = 0;
    int seenNext_ = 0;
    ProbeSeen seen_[limits::kProbesRemembered];
    // For one tie-break: our records' canonical rdata and the peer's.
    uint8_t tieScratch_[2][limits::kTieBreakScratch];
};

}  // namespace mdns
