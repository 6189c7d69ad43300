// Helpers of the record walks (lookup.cpp), for the engine's own files.
#pragma once

#include <cstring>

#include "engine/engine.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

inline bool typeMatches(uint16_t want, uint16_t have) {
    return want == wire::kTypeANY || want == have;
}

}  // namespace mdns
