/*
 * Turns raw mDNS packets into structs of readable strings. decode makes one forward pass with a
 * MessageReader, so the header, questions, answers, authority and additional records have to be
 * read in that order; nameText and dataText render names and payloads on the way. Tests can then
 * compare whole records as text through hasAnswer and hasAdditional.
 */
#include "decode.h"

#include <cstdio>

#include "wire/name.h"
#include "wire/reader.h"

namespace fakes {

using namespace mdns::wire;

std::string typeName(uint16_t type) {
    switch (type) {
    case kTypeA: return "A";
    case kTypePTR: return "PTR";
    case kTypeTXT: return "TXT";
    case kTypeAAAA: return "AAAA";
    case kTypeSRV: return "SRV";
    case kTypeNSEC: return "NSEC";
    case kTypeANY: return "ANY";
    default: return "TYPE" + std::to_string(type);
    }
}

// Like formatName, but spaces stay spaces so tests read naturally.
std::string nameText(const uint8_t *n) {
    char buf[1024];
    formatName(n, buf, sizeof buf);
    std::string s(buf);
    for (size_t i; (i = s.find("\\032")) != std::string::npos;) s.replace(i, 4, " ");
    return s;
}

namespace {

std::string dataText(const RecordView &r) {
    char buf[64];
    const uint8_t *d = r.rdata;
    switch (r.type) {
    case kTypePTR: return nameText(d);
    // The four bytes of priority and weight are left out; the port follows, high byte first, so 2,
    // 119 reads as 631.
    case kTypeSRV: return std::to_string(d[4] << 8 | d[5]) + " " + nameText(d + 6);
    case kTypeA:
        snprintf(buf, sizeof buf, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
        return buf;
    case kTypeTXT: {
        std::string s;
        // Each string is a length byte and that many characters: 3 "a=1" 3 "b=2" takes i through
        // 0, 4 and 8 and gives "a=1|b=2".
        for (size_t i = 0; i < r.rdataLen; i += 1u + d[i]) {
            if (!s.empty()) s += "|";
            s.append(reinterpret_cast<const char *>(d + i + 1), d[i]);
        }
        return s;
    }
    case kTypeNSEC: {
        std::string s = nameText(d);
        size_t i = nameLength(d);
        while (i + 2 <= r.rdataLen) {
            unsigned window = d[i], len = d[i + 1];
            // Bits count from the high end of each byte: in window 0, bit 28 is mask 0x08 of byte
            // 3 and names type 28, AAAA.
            for (unsigned b = 0; b < len * 8; b++)
                if (d[i + 2 + b / 8] & (0x80 >> (b % 8))) s += " " + typeName(uint16_t(window * 256 + b));
            i += 2 + len;
        }
        return s;
    }
    default: {
        std::string s;
        for (unsigned i = 0; i < r.rdataLen; i++) {
            snprintf(buf, sizeof buf, "%02x", d[i]);
            s += buf;
        }
        return s;
    }
    }
}

}  // namespace

// The TTL and the cache-flush bit are left out, so hasAnswer and hasAdditional match whatever
// their values.
std::string DecodedRecord::text() const { return name + " " + typeName(type) + " " + data; }

bool Decoded::hasAnswer(const std::string &text) const {
    for (auto &r : answers)
        if (r.text() == text) return true;
    return false;
}

bool Decoded::hasAdditional(const std::string &text) const {
    for (auto &r : additional)
        if (r.text() == text) return true;
    return false;
}

// A failed read returns what was decoded so far with ok still false; ok turns true only once all
// three record sections are read in full.
Decoded decode(const std::vector<uint8_t> &packet) {
    Decoded out;
    MessageReader rd(packet.data(), packet.size());
    if (!rd.readHeader(out.h)) return out;
    for (unsigned i = 0; i < out.h.qdCount; i++) {
        Question q;
        if (!rd.readQuestion(q)) return out;
        // The top bit of the class is a flag: a wish for a unicast reply in a question, cache
        // flush in a record.
        out.questions.push_back({nameText(q.name), q.type, (q.qclass & kClassTopBit) != 0});
    }
    auto section = [&](unsigned n, std::vector<DecodedRecord> &v) {
        for (unsigned i = 0; i < n; i++) {
            RecordView r;
            if (!rd.readRecord(r)) return false;
            v.push_back({nameText(r.name), r.type, (r.rrclass & kClassTopBit) != 0, r.ttl, dataText(r)});
        }
        return true;
    };
    out.ok = section(out.h.anCount, out.answers) && section(out.h.nsCount, out.authority) &&
             section(out.h.arCount, out.additional);
    return out;
}

}  // namespace fakes
