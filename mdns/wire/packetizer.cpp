#include "wire/packetizer.h"

#include "wire/name.h"
#include "wire/reader.h"

namespace mdns::wire {

Packetizer::Packetizer(uint8_t *buf, size_t payload, uint16_t id, uint16_t flags, Emit emit,
                       void *ctx)
    : writer_(buf, payload), id_(id), flags_(flags), emit_(emit), ctx_(ctx) {
    start();
}

void Packetizer::start() {
    writer_.begin(id_, flags_);
    inPacket_ = 0;
    if (echo_ != nullptr) echo();
}

// Each distinct question once: a query that repeats one question (or names
// it again through compression pointers) gets it echoed a single time. At
// most kMaxEchoedQuestions are echoed; the rest, like any that does not
// fit, are left out and the reply counts as incomplete.
void Packetizer::echo() {
    struct Echoed {
        uint32_t hash;
        uint16_t type, qclass;
        uint16_t at;
    } echoed[limits::kMaxEchoedQuestions];
    int n = 0;
    Question spare;
    for (unsigned i = 0; const Question *qp = echo_->question(i, spare); i++) {
        const Question &q = *qp;
        uint32_t hash = nameHash(q.name);
        bool again = false;
        for (int j = 0; j < n && !again; j++)
            again = echoed[j].hash == hash && echoed[j].type == q.type &&
                    echoed[j].qclass == q.qclass && writer_.nameAt(echoed[j].at, q.name);
        if (again) continue;
        size_t at = writer_.size();
        if (n == limits::kMaxEchoedQuestions || !writer_.writeQuestion(q.name, q.type, q.qclass)) {
            answersLeftOut_ = true;
            continue;
        }
        echoed[n++] = {hash, q.type, q.qclass, uint16_t(at)};
    }
}

void Packetizer::echoQuestions(const PacketIndex &query) {
    echo_ = &query;
    start();
}

bool Packetizer::add(Section section, const RecordOut &record) {
    if (single_) {
        // Records come in their order of priority: once one is left out, so
        // is everything after it, and the packet holds the head of the list.
        if (!full_ && packets_ == 0 && writer_.writeRecord(section, record)) {
            inPacket_++;
            records_++;
            return true;
        }
        full_ = true;
        if (section == Section::Answer) answersLeftOut_ = true;
        dropped_++;
        return false;
    }
    // A section earlier than the last one written needs a fresh packet.
    if (inPacket_ > 0 && section < writer_.section()) flush();
    if (writer_.writeRecord(section, record)) {
        inPacket_++;
        records_++;
        return true;
    }
    if (inPacket_ > 0) {
        flush();
        if (writer_.writeRecord(section, record)) {
            inPacket_++;
            records_++;
            return true;
        }
    }
    dropped_++;
    return false;
}

void Packetizer::flush(bool truncated) {
    if (inPacket_ == 0) return;
    if (truncated) writer_.setFlags(uint16_t(flags_ | kFlagTC));
    emit_(ctx_, writer_.data(), writer_.size());
    packets_++;
    bytes_ += writer_.size();
    if (single_) {
        inPacket_ = 0;  // the one packet is out; nothing more goes in
        return;
    }
    start();
}

}  // namespace mdns::wire
