#include "wire/packetizer.h"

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
    if (echo_ == nullptr) return;
    MessageReader rd(echo_, echoLen_);
    Header h;
    Question q;
    rd.readHeader(h);
    for (unsigned i = 0; i < h.qdCount && rd.readQuestion(q); i++)
        writer_.writeQuestion(q.name, q.type, q.qclass);
}

void Packetizer::echoQuestions(const uint8_t *query, size_t len) {
    echo_ = query;
    echoLen_ = len;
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
