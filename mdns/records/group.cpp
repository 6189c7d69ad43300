/*
 * Derives from a group's phase and flags whether it may answer; a group that is probing again
 * keeps answering meanwhile.
 */
#include "records/group.h"

namespace mdns {

bool Group::answering() const {
    return phase == Phase::Announcing || phase == Phase::Established ||
           (phase == Phase::Probing && reprobe);
}

bool Group::claimed() const { return answering() || (phase == Phase::Probing && probed); }

bool Group::answeringOn(int slot) const { return answering() && (wonMask >> slot & 1); }

}  // namespace mdns
