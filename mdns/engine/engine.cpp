// The engine's lifecycle: start, interfaces, services, timers and the
// delivery of service events to their callbacks.
#include "engine/engine.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "engine/lookup.h"
#include "records/labels.h"
#include "wire/name.h"

namespace mdns {

static_assert(sizeof(Engine) <= sizeof(mDNS::opaque), "MDNS_STORAGE_SIZE too small");
static_assert(alignof(Engine) <= alignof(mDNS), "mDNS storage under-aligned");
static_assert(sizeof(Service) <= sizeof(ServiceRecordSet::opaque),
              "MDNS_SERVICE_STORAGE_SIZE too small");
static_assert(alignof(Service) <= alignof(ServiceRecordSet), "record set under-aligned");
static_assert(sizeof(Subtype) <= sizeof(AuthRecord::opaque), "MDNS_AUTHRECORD_STORAGE_SIZE too small");
static_assert(alignof(Subtype) <= alignof(AuthRecord), "subtype record under-aligned");

namespace {
constexpr Time kHostUpdateInterval = limits::kHostUpdateIntervalMs * kMs;
constexpr uint8_t kUpdateProbe = 1;     // an address appeared
constexpr uint8_t kUpdateAnnounce = 2;  // an address went away
}  // namespace

// Built without zeroing the storage first (no "()"): every field has its
// initial value, and the address tables are made as addresses need them.
Engine *createEngine(mDNS *storage) { return new (storage->opaque.bytes) Engine; }

Engine *engineOf(mDNS *storage) {
    return std::launder(reinterpret_cast<Engine *>(storage->opaque.bytes));
}

void Engine::reset() {
    void *keep = platformData;
    this->~Engine();
    new (this) Engine;
    platformData = keep;
    for (auto &t : conflictTimes_) t = INT64_MIN / 2;
}

void Engine::init(mDNS *owner, PacketSink *sink, RandomSource *random, const char *hostLabel,
                  bool advertiseAddresses, Time now) {
    reset();
    owner_ = owner;
    sink_ = sink;
    random_ = random;
    advertise_ = advertiseAddresses;
    running_ = true;
    makeHostLabel(hostLabel, *random_, hostBase_);
    wire::joinName(hostName_, hostBase_, wire::kLocalName);
    if (advertise_) startProbing(hostGroup_, now, false);
}

int Engine::slotOf(uint32_t ifIndex) const {
    for (int i = 0; i < kMaxInterfaces; i++)
        if (slots_[i].used && slots_[i].config.index == ifIndex) return i;
    return -1;
}

bool Engine::servesSlot(const Group &g, int slot) const {
    return g.ifIndex == 0 || g.ifIndex == slots_[slot].config.index;
}

// The service lives in the set's own storage: registered here when it
// says so (a withdrawn one no longer does).
Service *Engine::serviceOf(ServiceRecordSet *set) const {
    Service *s = std::launder(reinterpret_cast<Service *>(set->opaque.bytes));
    return s->owner == this && s->set == set ? s : nullptr;
}

// The SRV before the TXT (the store puts the newest first). The
// enumeration PTR joins the run of the type's others behind the one of the
// newest service of the type (its PTR is the type's first), the run's last:
// the run keeps the order of registration, and a walk gives the copy of the
// first service that answers.
void Engine::storeService(Service &s) {
    store_.add(s.txtRecord);
    store_.add(s.srv);
    Record *same = nullptr;
    if (s.ptr.link == nullptr) {
        for (Record *r = store_.find(s.ptr.name, wire::nameHash(s.ptr.name)); r && !same; r = r->next)
            if (Service *o = r->group ? serviceOfGroup(*r->group) : nullptr; o && r == &o->ptr)
                same = &o->enumPtr;
        store_.add(s.ptr);
        same ? store_.addCopy(s.enumPtr, *same) : store_.add(s.enumPtr);
        for (unsigned i = 0; i < s.numSubtypes; i++) store_.add(s.subtype(i).ptr);
    }
}

void Engine::storeHostAddress(HostAddress &a) {
    if (!advertise_) return;
    if (!a.forward.link) store_.add(a.forward);
    if (!a.reverseLost && !a.reverse.link) store_.add(a.reverse);
}

void Engine::unstoreHostAddress(HostAddress &a) {
    store_.remove(a.forward);
    store_.remove(a.reverse);
}

void Engine::unlinkService(Service *s) {
    (s->prev ? s->prev->next : services_) = s->next;
    (s->next ? s->next->prev : servicesTail_) = s->prev;
    for (Record *r : s->records()) store_.remove(*r);
    deactivate(s);
    s->owner = nullptr;
    // The storage is the caller's again.
    unqueue(&s->srv, &s->enumPtr);
    for (unsigned i = 0; i < s->numSubtypes; i++) unqueue(&s->subtype(i).ptr, &s->subtype(i).ptr);
    // The two event bits counted without __builtin_popcount, which MIPS32
    // takes from libgcc (96 bytes of the static daemon for this one use).
    static_assert(kEventWon == 1 && kEventConflict == 2, "two event bits");
    eventsWaiting_ -= (s->events & 1) + (s->events >> 1);
    s->events = 0;
}

// Appended: the list holds the services in the order their timed work
// began.
void Engine::activate(Group &g) {
    Service *s = serviceOfGroup(g);
    if (s == nullptr || s->active) return;
    s->active = true;
    s->activeNext = nullptr;
    s->activePrev = activeTail_;
    (activeTail_ ? activeTail_->activeNext : active_) = s;
    activeTail_ = s;
}

void Engine::deactivate(Service *s) {
    if (!s->active) return;
    s->active = false;
    (s->activePrev ? s->activePrev->activeNext : active_) = s->activeNext;
    (s->activeNext ? s->activeNext->activePrev : activeTail_) = s->activePrev;
}

void Engine::startProbing(Group &g, Time now, bool afterLoss) {
    probing_ = true;
    g.phase = Phase::Probing;
    // A name in use that lost a tie-break on a new link stays in use on
    // the others while it probes there again.
    g.reprobe &= afterLoss;
    if (!afterLoss) g.tieLosses = 0;
    g.probesSent = 0;
    g.announcesLeft = 0;
    activate(g);
    if (conflictBurst(now)) {
        g.nextAt = now + 5 * kSecond;  // RFC 6762 8.1: rate limit after a burst
    } else if (afterLoss) {
        g.nextAt = now + kSecond;  // RFC 6762 8.2: the loser waits one second
    } else if (firstProbeAt_ > now) {
        g.nextAt = firstProbeAt_;  // join a pending first probe: one packet for both
    } else {
        g.nextAt = now + Time(random_->between(0, 250)) * kMs;
        firstProbeAt_ = g.nextAt;
    }
    schedule(g.nextAt);
}

mStatus Engine::registerService(ServiceRecordSet *set, const ServiceParams &params, Time now) {
    if (!running_) return mStatus_NotInitializedErr;
    if (set == nullptr) return mStatus_BadParamErr;
    if (serviceOf(set) != nullptr) return mStatus_AlreadyRegistered;
    Service *s = new (set->opaque.bytes) Service();
    mStatus st = setupService(*s, params, hostName_);
    if (st != mStatus_NoError) return st;
    if (!takeFreeName(*s)) return mStatus_BadParamErr;
    s->set = set;
    s->owner = this;
    set->ServiceName = reinterpret_cast<const domainname *>(s->fullName);
    // Kept in registration order, the order of goodbyes at the exit.
    s->prev = servicesTail_;
    (servicesTail_ ? servicesTail_->next : services_) = s;
    servicesTail_ = s;
    storeService(*s);
    startProbing(s->group, now, false);
    return mStatus_NoError;
}

// Two services of one name in this core would each take the other's
// announcements for a conflict and rename in lockstep. A service whose name
// another one here holds (it is not in the index itself) takes a free one
// ("Twin (2)") before it probes (takeFreeName).
mStatus Engine::renameAndReregister(ServiceRecordSet *set, const domainlabel *newName, Time now) {
    if (!running_) return mStatus_NotInitializedErr;
    Service *s = set ? serviceOf(set) : nullptr;
    if (s == nullptr) return mStatus_BadReferenceErr;
    if (newName != nullptr && !wire::validInstanceLabel(newName->c)) return mStatus_Invalid;
    if (s->group.answering()) sendGoodbyes(s, now);
    if (!probeUnder(*s, newName ? newName->c : nullptr, now)) return mStatus_BadParamErr;
    deliverEvents();
    return mStatus_NoError;
}

// The service under the label given, or a name of the core's choice (null),
// probed from the start. False when the name would be too long.
bool Engine::probeUnder(Service &s, const uint8_t *label, Time now) {
    // The instance name's records are out of the store while it changes
    // (the type's PTRs keep their place).
    store_.remove(s.srv);
    store_.remove(s.txtRecord);
    bool ok = (label ? setServiceLabel(s, label) : renameService(s, true)) && takeFreeName(s);
    storeService(s);
    if (!ok) return false;
    for (Record *r : s.records()) clearRecordState(*r);
    s.group.probed = false;
    s.group.wonMask = 0;
    startProbing(s.group, now, false);
    return true;
}

mStatus Engine::deregisterService(ServiceRecordSet *set, Time now) {
    if (!running_) return mStatus_NotInitializedErr;
    Service *s = set ? serviceOf(set) : nullptr;
    if (s == nullptr) return mStatus_BadReferenceErr;
    if (s->group.answering()) sendGoodbyes(s, now);
    unlinkService(s);
    mDNSServiceCallback *cb = s->callback;
    s->group.phase = Phase::Idle;
    // The storage is the caller's again from here on.
    if (cb != nullptr) cb(owner_, set, mStatus_MemFree);
    deliverEvents();
    return mStatus_NoError;
}

void Engine::raise(Service *s, uint8_t event) {
    if (s->events & event) return;
    s->events |= event;
    eventsWaiting_++;
}

// Calls the callbacks of the events raised during this call. Callbacks may
// re-enter the engine; the list is searched afresh after each one, and a
// nested call leaves the delivery to this loop.
void Engine::deliverEvents() {
    if (delivering_) return;
    delivering_ = true;
    while (eventsWaiting_ > 0) {
        // Events are raised for services probing, announcing or conflicted,
        // all on the active list.
        Service *s = active_;
        while (s && s->events == 0) s = s->activeNext;
        if (s == nullptr) {
            eventsWaiting_ = 0;
            break;
        }
        uint8_t ev = (s->events & kEventWon) ? kEventWon : kEventConflict;
        s->events &= uint8_t(~ev);
        eventsWaiting_--;
        if (s->callback)
            s->callback(owner_, s->set, ev == kEventWon ? mStatus_NoError : mStatus_NameConflict);
    }
    delivering_ = false;
}

void Engine::setInterface(const InterfaceConfig &config, Time now) {
    if (!running_) return;
    int slot = slotOf(config.index);
    bool fresh = slot < 0;
    if (fresh) {
        for (int i = 0; i < kMaxInterfaces && slot < 0; i++)
            if (!slots_[i].used) slot = i;
        if (slot < 0) return;
        slots_[slot].used = true;
    }
    slots_[slot].config = config;
    if (slots_[slot].config.numAddresses > kMaxAddressesPerInterface)
        slots_[slot].config.numAddresses = kMaxAddressesPerInterface;
    uint32_t leftOut = 0;
    for (const HostSlot &hs : slots_)
        if (hs.used) leftOut += hs.config.addressesLeftOut;
    if (leftOut > addressesLeftOut_) addressesLeftOut_ = leftOut;
    bool added = false;
    bool changed = updateSlotAddresses(slot, now, added);
    if (fresh) {
        // RFC 6762 13: a new link may bring another holder of our names
        // into reach, so the names are probed there before they are
        // announced.
        uint16_t keep = uint16_t(~(1u << slot));
        hostGroup_.wonMask &= keep;
        if (advertise_) probeAgain(hostGroup_, now);
        for (Service *s = services_; s; s = s->next) {
            s->group.wonMask &= keep;
            if (serviceOnSlot(*s, slot)) probeAgain(s->group, now);
        }
    } else if (changed) {
        // New or removed addresses on a link that was up (goodbyes for the
        // removed ones are out): the host's records are updated at the next
        // run, or, within kHostUpdateInterval of the last update, at its end
        // together with every other change meanwhile (run() waits for it).
        hostUpdate_ |= added ? kUpdateProbe : kUpdateAnnounce;
        schedule(now);
    }
    deliverEvents();
}

// RFC 6762 13: a new address may bring another holder of our names into
// reach, so the names are probed before they are announced with it; after a
// removal the rest is announced again (8.4).
void Engine::updateHost(Time now) {
    uint8_t what = hostUpdate_;
    hostUpdate_ = 0;
    hostUpdateAt_ = now + kHostUpdateInterval;
    if (!advertise_) return;
    if (what & kUpdateProbe)
        probeAgain(hostGroup_, now);
    else if (hostGroup_.answering())
        reannounce(hostGroup_, now);
}

// Probes a name once more on every link. A name in use stays in use meanwhile;
// one still being probed starts over, so the new link gets all three probes.
void Engine::probeAgain(Group &g, Time now) {
    if (g.phase != Phase::Probing && !g.answering()) return;
    bool inUse = g.answering();
    startProbing(g, now, false);
    g.reprobe = inUse;
}

// Brings the slot's address records in line with its configuration: goodbyes
// for addresses that went away, new records for new ones.
bool Engine::updateSlotAddresses(int slot, Time now, bool &added) {
    HostSlot &hs = slots_[slot];
    bool changed = false;
    for (auto &a : hs.addrs()) {
        if (!a.used) continue;
        bool kept = false;
        for (int i = 0; i < hs.config.numAddresses; i++)
            kept |= sameAddress(a.addr.addr, hs.config.addresses[i].addr);
        if (kept) continue;
        sendAddressGoodbyes(slot, a, now);
        unqueue(&a.forward, &a.reverse);
        unstoreHostAddress(a);
        a.used = false;
        changed = true;
    }
    for (int i = 0; i < hs.config.numAddresses; i++) {
        const InterfaceAddress &na = hs.config.addresses[i];
        if (na.addr.family != 4 && na.addr.family != 6) continue;
        HostAddress *freeAddr = nullptr;
        bool known = false;
        for (auto &a : hs.addrs()) {
            if (a.used && sameAddress(a.addr.addr, na.addr)) {
                known = true;
                a.addr.prefixLen = na.prefixLen;
            }
            if (!a.used && freeAddr == nullptr) freeAddr = &a;
        }
        if (!known && freeAddr == nullptr) freeAddr = hs.newEntry();
        if (known || freeAddr == nullptr) continue;
        initHostAddress(*freeAddr, na, slot, hostName_, &hostGroup_);
        storeHostAddress(*freeAddr);
        changed = added = true;
    }
    return changed;
}

void Engine::reannounce(Group &g, Time now) {
    activate(g);
    g.phase = Phase::Announcing;
    g.reprobe = false;
    g.announcesLeft = 2;
    g.nextAt = now;
    schedule(now);
}

void Engine::removeInterface(uint32_t ifIndex, Time now) {
    if (!running_) return;
    int slot = slotOf(ifIndex);
    if (slot < 0) return;
    HostSlot &hs = slots_[slot];
    for (auto &a : hs.addrs()) {
        if (a.used) sendAddressGoodbyes(slot, a, now);
        unqueue(&a.forward, &a.reverse);
        unstoreHostAddress(a);
        a.used = false;
    }
    hs.used = false;
    uint16_t keep = uint16_t(~(1u << slot));
    for (Service *s = services_; s; s = s->next)
        for (Record *r : s->records()) {
            r->sentMask &= keep;
            r->pendingMask &= ~familyBits(slot, 0);
        }
    for (auto &t : truncated_)
        if (t.slot == slot) release(t);
    deliverEvents();
}

void Engine::run(Time now) {
    if (!running_ || now < wake_) return;
    wake_ = kNever;
    if (hostUpdate_ && now >= hostUpdateAt_) updateHost(now);
    runProbes(now);
    announce(now, false);
    flushPending(now);
    recomputeWake();
    deliverEvents();
}

// Also whether anything is still being probed, which only a run ends.
void Engine::recomputeWake() {
    if (hostUpdate_) schedule(hostUpdateAt_);
    probing_ = false;
    auto visit = [&](const Group &g) {
        probing_ |= g.phase == Phase::Probing;
        if (g.phase == Phase::Probing || g.phase == Phase::Announcing) schedule(g.nextAt);
    };
    visit(hostGroup_);
    for (Service *s = active_, *next; s; s = next) {
        next = s->activeNext;
        visit(s->group);
        // Established with no outcome left to report: off the list.
        if (s->group.phase == Phase::Established && s->events == 0)
            deactivate(s);
    }
}

Time Engine::nextWake() const { return running_ ? wake_ : kNever; }

void Engine::exit(Time now) {
    if (!running_) return;
    for (Service *s = services_; s; s = s->next) activate(s->group);
    announce(now, true);
    // Detach every service first, so callbacks see an engine that no longer
    // knows them; then tell each one its storage is free.
    Service *list = services_;
    services_ = nullptr;
    running_ = false;
    while (list != nullptr) {
        Service *s = list;
        list = s->next;
        s->owner = nullptr;
        mDNSServiceCallback *cb = s->callback;
        ServiceRecordSet *set = s->set;
        mDNS *owner = owner_;
        if (cb != nullptr) cb(owner, set, mStatus_MemFree);
    }
    reset();
}

}  // namespace mdns
