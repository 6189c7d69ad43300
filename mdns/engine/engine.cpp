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
    timers_.remove(s->group);
    setPhase(s->group, Phase::Idle);
    s->owner = nullptr;
    // The storage is the caller's again.
    unqueue(&s->srv, &s->enumPtr);
    for (unsigned i = 0; i < s->numSubtypes; i++) unqueue(&s->subtype(i).ptr, &s->subtype(i).ptr);
    if (s->events) {
        Service **p = &events_, *prev = nullptr;
        while (*p != s) p = &(prev = *p)->eventNext;
        *p = s->eventNext;
        if (eventsTail_ == s) eventsTail_ = prev;
        s->events = 0;
    }
}

// The host first among groups due together, as it probes and announces
// first.
void Engine::setTimer(Group &g, Time t) {
    g.nextAt = t;
    if (g.timerAt == TimeQueue::kTaken) return;
    timers_.remove(g);
    if (t != kNever) timers_.add(g, t, &g == &hostGroup_);
}

// The groups the run took, each back in the queue at its next probe or
// announcement.
void Engine::requeueTaken() {
    while (Group *g = timers_.taken()) {
        timers_.remove(*g);
        if ((g->phase == Phase::Probing || g->phase == Phase::Announcing) && g->nextAt != kNever)
            timers_.add(*g, g->nextAt, g == &hostGroup_);
    }
}

void Engine::setPhase(Group &g, Phase p) {
    probing_ += (p == Phase::Probing) - (g.phase == Phase::Probing);
    g.phase = p;
}

void Engine::startProbing(Group &g, Time now, bool afterLoss) {
    // A name probed again while its probes are out (a new link or address
    // meanwhile) keeps its probes 250 ms apart (RFC 6762 8.1): the new
    // round begins no sooner than the next probe of the old one was due.
    Time floor = g.phase == Phase::Probing && g.probed && g.probesSent > 0 ? g.nextAt : 0;
    setPhase(g, Phase::Probing);
    // A name in use that lost a tie-break on a new link stays in use on
    // the others while it probes there again.
    g.reprobe &= afterLoss;
    if (!afterLoss) g.tieLosses = 0;
    g.probesSent = 0;
    g.announcesLeft = 0;
    Time at;
    if (conflictBurst(now)) {
        at = now + 5 * kSecond;  // RFC 6762 8.1: rate limit after a burst
    } else if (afterLoss) {
        at = now + kSecond;  // RFC 6762 8.2: the loser waits one second
    } else if (firstProbeAt_ > now) {
        at = firstProbeAt_;  // join a pending first probe: one packet for both
    } else {
        at = now + Time(random_->between(0, 250)) * kMs;
        firstProbeAt_ = at;
    }
    setTimer(g, at < floor && floor != kNever ? floor : at);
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
    // The storage is the caller's again from here on.
    if (cb != nullptr) cb(owner_, set, mStatus_MemFree);
    deliverEvents();
    return mStatus_NoError;
}

// A service with an event joins the end of the list.
void Engine::raise(Service *s, uint8_t event) {
    if (s->events & event) return;
    if (s->events == 0) {
        s->eventNext = nullptr;
        (eventsTail_ ? eventsTail_->eventNext : events_) = s;
        eventsTail_ = s;
    }
    s->events |= event;
}

// Calls the callbacks of the events raised during this call, the first
// service's first. Callbacks may re-enter the engine; a nested call leaves
// the delivery to this loop.
void Engine::deliverEvents() {
    if (delivering_) return;
    delivering_ = true;
    while (Service *s = events_) {
        uint8_t ev = (s->events & kEventWon) ? kEventWon : kEventConflict;
        s->events &= uint8_t(~ev);
        if (s->events == 0 && (events_ = s->eventNext) == nullptr) eventsTail_ = nullptr;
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
        timers_.hostUpdateAt = hostUpdateAt_ > now ? hostUpdateAt_ : now;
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
    setPhase(g, Phase::Announcing);
    g.reprobe = false;
    g.announcesLeft = 2;
    setTimer(g, now);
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

// Only what the queue has due: the groups of the entries due (and those
// made due meanwhile, which the probes and announcements take in turn), the
// answers when their first is due, the host's update when its time comes.
void Engine::run(Time now) {
    if (!running_ || now < timers_.head()) return;
    if (now >= timers_.hostUpdateAt) {
        timers_.hostUpdateAt = kNever;
        updateHost(now);
    }
    timers_.takeDue(now);
    runProbes(now);
    timers_.takeDue(now);
    announce(now, false);
    if (now >= timers_.answersAt) flushPending(now);
    requeueTaken();
    deliverEvents();
}

Time Engine::nextWake() const { return running_ ? timers_.head() : kNever; }

void Engine::exit(Time now) {
    if (!running_) return;
    for (Service *s = services_; s; s = s->next) {
        timers_.remove(s->group);
        timers_.take(s->group);
    }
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
