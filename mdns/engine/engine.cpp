// The engine's lifecycle: start, interfaces, services, timers and the
// delivery of service events to their callbacks.
#include "engine/engine.h"

#include <cstddef>
#include <cstring>
#include <new>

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
}

void Engine::init(mDNS *owner, PacketSink *sink, RandomSource *random, const char *hostLabel,
                  bool advertiseAddresses, Time now) {
    reset();
    owner_ = owner;
    ctx_.sink = sink;
    ctx_.random = random;
    ctx_.advertise = advertiseAddresses;
    running_ = true;
    conflicts_.init(hostLabel);
    if (ctx_.advertise) prober_.start(ctx_.hostGroup, now);
}

// The service lives in the set's own storage: registered here when it
// says so (a withdrawn one no longer does).
Service *Engine::serviceOf(ServiceRecordSet *set) const {
    Service *s = std::launder(reinterpret_cast<Service *>(set->opaque.bytes));
    return s->owner == this && s->set == set ? s : nullptr;
}

void Engine::unlinkService(Service *s) {
    (s->prev ? s->prev->next : ctx_.services) = s->next;
    (s->next ? s->next->prev : ctx_.servicesTail) = s->prev;
    for (Record *r : s->records()) ctx_.store.remove(*r);
    ctx_.timers.remove(s->group);
    ctx_.setPhase(s->group, Phase::Idle);
    s->owner = nullptr;
    // The storage is the caller's again.
    unqueue(&s->srv, &s->enumPtr);
    for (unsigned i = 0; i < s->numSubtypes; i++) unqueue(&s->subtype(i).ptr, &s->subtype(i).ptr);
    if (s->events) {
        Service **p = &ctx_.events, *prev = nullptr;
        while (*p != s) p = &(prev = *p)->eventNext;
        *p = s->eventNext;
        if (ctx_.eventsTail == s) ctx_.eventsTail = prev;
        s->events = 0;
    }
}

mStatus Engine::registerService(ServiceRecordSet *set, const ServiceParams &params, Time now) {
    if (!running_) return mStatus_NotInitializedErr;
    if (set == nullptr) return mStatus_BadParamErr;
    if (serviceOf(set) != nullptr) return mStatus_AlreadyRegistered;
    Service *s = new (set->opaque.bytes) Service();
    mStatus st = setupService(*s, params, ctx_.hostName);
    if (st != mStatus_NoError) return st;
    if (!conflicts_.takeFreeName(*s)) return mStatus_BadParamErr;
    s->set = set;
    s->owner = this;
    set->ServiceName = reinterpret_cast<const domainname *>(s->fullName);
    // Kept in registration order, the order of goodbyes at the exit.
    s->prev = ctx_.servicesTail;
    (ctx_.servicesTail ? ctx_.servicesTail->next : ctx_.services) = s;
    ctx_.servicesTail = s;
    ctx_.storeService(*s);
    prober_.start(s->group, now);
    return mStatus_NoError;
}

// Two services of one name in this core would each take the other's
// announcements for a conflict and rename in lockstep. A service whose name
// another one here holds (it is not in the index itself) takes a free one
// ("Twin (2)") before it probes (Conflicts::takeFreeName).
mStatus Engine::renameAndReregister(ServiceRecordSet *set, const domainlabel *newName, Time now) {
    if (!running_) return mStatus_NotInitializedErr;
    Service *s = set ? serviceOf(set) : nullptr;
    if (s == nullptr) return mStatus_BadReferenceErr;
    if (newName != nullptr && !wire::validInstanceLabel(newName->c)) return mStatus_Invalid;
    if (s->group.answering()) announcer_.goodbyes(*s, now);
    if (!prober_.probeUnder(*s, newName ? newName->c : nullptr, now)) return mStatus_BadParamErr;
    deliverEvents();
    return mStatus_NoError;
}

mStatus Engine::deregisterService(ServiceRecordSet *set, Time now) {
    if (!running_) return mStatus_NotInitializedErr;
    Service *s = set ? serviceOf(set) : nullptr;
    if (s == nullptr) return mStatus_BadReferenceErr;
    if (s->group.answering()) announcer_.goodbyes(*s, now);
    unlinkService(s);
    mDNSServiceCallback *cb = s->callback;
    // The storage is the caller's again from here on.
    if (cb != nullptr) cb(owner_, set, mStatus_MemFree);
    deliverEvents();
    return mStatus_NoError;
}

// Calls the callbacks of the events raised during this call, the first
// service's first. Callbacks may re-enter the engine; a nested call leaves
// the delivery to this loop.
void Engine::deliverEvents() {
    if (delivering_) return;
    delivering_ = true;
    while (Service *s = ctx_.events) {
        uint8_t ev = (s->events & kEventWon) ? kEventWon : kEventConflict;
        s->events &= uint8_t(~ev);
        if (s->events == 0 && (ctx_.events = s->eventNext) == nullptr) ctx_.eventsTail = nullptr;
        if (s->callback)
            s->callback(owner_, s->set, ev == kEventWon ? mStatus_NoError : mStatus_NameConflict);
    }
    delivering_ = false;
}

void Engine::setInterface(const InterfaceConfig &config, Time now) {
    if (!running_) return;
    int slot = ctx_.slotOf(config.index);
    bool fresh = slot < 0;
    if (fresh) {
        for (int i = 0; i < kMaxInterfaces && slot < 0; i++)
            if (!ctx_.slots[i].used) slot = i;
        if (slot < 0) return;
        ctx_.slots[slot].used = true;
    }
    HostSlot &hs = ctx_.slots[slot];
    // A family whose socket opened after the link came up (its port was
    // held at the start) is a new link to the hosts that use it.
    bool gained = !fresh && ((config.ipv4 && !hs.config.ipv4) || (config.ipv6 && !hs.config.ipv6));
    hs.config = config;
    if (hs.config.numAddresses > kMaxAddressesPerInterface) hs.config.numAddresses = kMaxAddressesPerInterface;
    uint32_t leftOut = 0;
    for (const HostSlot &other : ctx_.slots)
        if (other.used) leftOut += other.config.addressesLeftOut;
    if (leftOut > addressesLeftOut_) addressesLeftOut_ = leftOut;
    bool added = false;
    bool changed = updateSlotAddresses(slot, now, added);
    if (fresh || gained) {
        // RFC 6762 13: a new link may bring another holder of our names
        // into reach, so the names are probed there before they are
        // announced. Over a new family of a link in use the names in use
        // stay answered on the other meanwhile, and those still being
        // probed go on: their next probes and announcements take both.
        uint16_t keep = uint16_t(gained ? 0xffff : ~(1u << slot));
        ctx_.hostGroup.wonMask &= keep;
        if (ctx_.advertise && (fresh || ctx_.hostGroup.answering())) prober_.again(ctx_.hostGroup, now);
        for (Service *s = ctx_.services; s; s = s->next) {
            s->group.wonMask &= keep;
            if (ctx_.servesSlot(s->group, slot) && (fresh || s->group.answering())) prober_.again(s->group, now);
        }
    } else if (changed) {
        // New or removed addresses on a link that was up (goodbyes for the
        // removed ones are out): the host's records are updated at the next
        // run, or, within kHostUpdateInterval of the last update, at its end
        // together with every other change meanwhile (run() waits for it).
        hostUpdate_ |= added ? kUpdateProbe : kUpdateAnnounce;
        ctx_.timers.hostUpdateAt = hostUpdateAt_ > now ? hostUpdateAt_ : now;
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
    if (!ctx_.advertise) return;
    if (what & kUpdateProbe)
        prober_.again(ctx_.hostGroup, now);
    else if (ctx_.hostGroup.answering())
        announcer_.start(ctx_.hostGroup, now);
}

void Engine::unqueue(const Record *first, const Record *last) {
    out_.unqueue(first, last);
    responder_.unqueue(first, last);
}

void Engine::dropAddress(HostAddress &a) {
    unqueue(&a.forward, &a.reverse);
    ctx_.unstoreHostAddress(a);
    a.used = false;
}

// Brings the slot's address records in line with its configuration: goodbyes
// for addresses that went away, new records for new ones.
bool Engine::updateSlotAddresses(int slot, Time now, bool &added) {
    HostSlot &hs = ctx_.slots[slot];
    bool changed = false;
    for (auto &a : hs.addrs()) {
        if (!a.used) continue;
        bool kept = false;
        for (int i = 0; i < hs.config.numAddresses; i++)
            kept |= sameAddress(a.addr.addr, hs.config.addresses[i].addr);
        if (kept) continue;
        announcer_.addressGoodbyes(slot, a, now);
        dropAddress(a);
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
        initHostAddress(*freeAddr, na, slot, ctx_.hostName, &ctx_.hostGroup);
        ctx_.storeHostAddress(*freeAddr);
        changed = added = true;
    }
    return changed;
}

void Engine::removeInterface(uint32_t ifIndex, Time now) {
    if (!running_) return;
    int slot = ctx_.slotOf(ifIndex);
    if (slot < 0) return;
    HostSlot &hs = ctx_.slots[slot];
    for (auto &a : hs.addrs()) {
        if (a.used) announcer_.addressGoodbyes(slot, a, now);
        dropAddress(a);
    }
    hs.used = false;
    uint16_t keep = uint16_t(~(1u << slot));
    for (Service *s = ctx_.services; s; s = s->next)
        for (Record *r : s->records()) {
            r->sentMask &= keep;
            r->pendingMask &= ~familyBits(slot, 0);
        }
    responder_.dropSlot(slot);
    deliverEvents();
}

// Only what the queue has due: the groups of the entries due (and those
// made due meanwhile, which the probes and announcements take in turn), the
// answers when their first is due, the host's update when its time comes.
void Engine::run(Time now) {
    if (!running_ || now < ctx_.timers.head()) return;
    if (now >= ctx_.timers.hostUpdateAt) {
        ctx_.timers.hostUpdateAt = kNever;
        updateHost(now);
    }
    ctx_.timers.takeDue(now);
    prober_.run(now);
    ctx_.timers.takeDue(now);
    announcer_.run(now);
    if (now >= ctx_.timers.answers.head()) responder_.flush(now);
    ctx_.requeueTaken();
    deliverEvents();
}

Time Engine::nextWake() const { return running_ ? ctx_.timers.head() : kNever; }

void Engine::exit(Time now) {
    if (!running_) return;
    for (Service *s = ctx_.services; s; s = s->next) {
        ctx_.timers.remove(s->group);
        ctx_.timers.take(s->group);
    }
    announcer_.goodbyeAll(now);
    // Detach every service first, so callbacks see an engine that no longer
    // knows them; then tell each one its storage is free.
    Service *list = ctx_.services;
    ctx_.services = nullptr;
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
