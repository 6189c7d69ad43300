// The claim on one unique name and the records that go with it: the host's
// name with its address records, or one service instance. A group is probed,
// announced and defended as a whole (RFC 6762 8).
#pragma once

#include <cstdint>

#include "core_limits.h"

namespace mdns {

enum class Phase : uint8_t {
    Idle,         // not published (no addresses yet, or withdrawn)
    Probing,      // RFC 6762 8.1
    Announcing,   // RFC 6762 8.3; answers are given from here on
    Established,
    Conflicted,   // lost the name; waits for a rename
};

struct Group {
    Phase phase = Phase::Idle;
    uint8_t probesSent = 0;
    uint8_t announcesLeft = 0;
    // Probing again after a new link appeared (RFC 6762 13) while the name
    // stays in use on the links where it was won.
    bool reprobe = false;
    // Probing again under the same name after another host's record for it
    // arrived while it was in use (RFC 6762 9): a probe of ours decides, so
    // another host's probe meets a tie-break here rather than a defence.
    // Cleared when the name is won; a name not in use ignores it.
    bool contested = false;
    // A probe for the current name has gone out (a new name clears it).
    bool probed = false;
    // Renames after conflicts since registration: the next name is drawn
    // from a window that widens with them.
    uint8_t renames = 0;
    // Simultaneous-probe tie-breaks lost in a row since probing began
    // (RFC 6762 8.2); a win or a new name starts the count again.
    uint8_t tieLosses = 0;
    // Interface slots where the current name is won: it is answered and
    // announced only there. A win covers every slot; a link that comes up
    // later clears its bit until the name is probed there (RFC 6762 13).
    uint16_t wonMask = 0;
    int64_t nextAt = INT64_MAX;  // next probe or announcement, engine microseconds
    // The system's index of the one interface its records are published
    // on, or 0 for every interface.
    uint32_t ifIndex = 0;

    // The name is in use (announced, established, or probed again on a new
    // link while in use on the others) ...
    bool answering() const;
    // ... and won on this interface slot: its records may go out there.
    bool answeringOn(int slot) const;
    // Another host's record of the name is a conflict: the name is in use,
    // or its first probe is out. A name chosen after a conflict takes part
    // only from its own first probe on, so the rest of the packet that
    // caused the rename cannot also claim the new name (RFC 6762 9).
    bool claimed() const;
};

static_assert(limits::kMaxInterfaces <= 8 * sizeof(Group::wonMask),
              "a group's won mask needs a bit per interface slot");

}  // namespace mdns
