#include "wire/packetizer.h"

namespace mdns::wire {

Packetizer::Packetizer(uint8_t *buf, size_t payload, uint16_t id, uint16_t flags, Emit emit,
                       void *ctx)
    : writer_(buf, payload), id_(id), flags_(flags), emit_(emit), ctx_(ctx) {
    start();
}

void Packetizer::start() {
    writer_.begin(id_, flags_);
    if (qName_ != nullptr) writer_.writeQuestion(qName_, qType_, qClass_);
    inPacket_ = 0;
}

void Packetizer::echoQuestion(const uint8_t *name, uint16_t type, uint16_t qclass) {
    qName_ = name;
    qType_ = type;
    qClass_ = qclass;
    start();
}

bool Packetizer::add(Section section, const RecordOut &record) {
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

void Packetizer::flush() {
    if (inPacket_ == 0) return;
    emit_(ctx_, writer_.data(), writer_.size());
    packets_++;
    start();
}

}  // namespace mdns::wire
