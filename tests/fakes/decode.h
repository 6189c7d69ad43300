// Decodes packets into readable records, so tests can state what went out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/constants.h"

namespace fakes {

struct DecodedQuestion {
    std::string name;  // presentation form, e.g. "Printer._ipp._tcp.local."
    uint16_t type = 0;
    bool unicastResponse = false;
};

struct DecodedRecord {
    std::string name;
    uint16_t type = 0;
    bool cacheFlush = false;
    uint32_t ttl = 0;
    std::string data;  // PTR: target; SRV: "port target"; A: dotted; TXT: "a=1|b=2";
                       // NSEC: "next TYPE TYPE"; other: hex
    std::string text() const;  // "name TYPE data"
};

struct Decoded {
    bool ok = false;
    mdns::wire::Header h;
    std::vector<DecodedQuestion> questions;
    std::vector<DecodedRecord> answers, authority, additional;

    bool isResponse() const { return (h.flags & mdns::wire::kFlagQR) != 0; }
    bool hasAnswer(const std::string &text) const;
    bool hasAdditional(const std::string &text) const;
};

Decoded decode(const std::vector<uint8_t> &packet);
std::string nameText(const uint8_t *wireName);
std::string typeName(uint16_t type);

}  // namespace fakes
