// mdnsreg: registers the services given on its command line with the mDNS core
// library, linked as the daemon links it, and runs until SIGTERM or SIGINT.
//
//   mdnsreg [-x] NAME TYPE PORT [TXT...] [-- NAME TYPE PORT [TXT...]]...
//
//   TYPE may name subtypes after commas: _http._tcp,_printer,_scanner
//
//   -x       on stop, skip the deregistrations: mDNS_StartExit alone says goodbye
//   SIGUSR1  deregisters the first service still registered
//   SIGHUP   a full restart: deregister all, exit, init on the same storage, register
//
// Every event is one line on standard output, for tests to wait on:
//   init STATUS | register I STATUS | registered I FULLNAME | conflict I |
//   rename I STATUS | memfree I | deregister I STATUS | exit
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "mdnsembed.h"

extern "C" __attribute__((visibility("default"))) const char ProgramName[] = "mdnsreg";

namespace {

constexpr int kMaxServices = 16;
constexpr int kMaxSubtypes = 4;

struct Service {
    ServiceRecordSet set;  // first member: the callback's handle is the service
    const char *name, *type;
    unsigned port;
    mDNSu8 txt[1024];
    mDNSu16 txtLen;
    char typeText[256];
    AuthRecord subtypes[kMaxSubtypes];  // the core's while registered
    int numSubtypes;
    bool live;  // accepted by the core and not yet deregistered
    int index;
};

mDNS core;
mDNS_PlatformSupport platform;
Service services[kMaxServices];
int serviceCount;
volatile sig_atomic_t stopFlag, usr1Flag, hupFlag;

void onSignal(int sig) {
    if (sig == SIGUSR1) usr1Flag = 1;
    else if (sig == SIGHUP) hupFlag = 1;
    else stopFlag = 1;
}

void printName(const domainname *name) {
    const mDNSu8 *p = name->c;
    while (*p) {
        fwrite(p + 1, 1, *p, stdout);
        fputc('.', stdout);
        p += 1 + *p;
    }
}

void callback(mDNS *m, ServiceRecordSet *set, mStatus status) {
    Service *s = reinterpret_cast<Service *>(set);
    if (status == mStatus_NoError) {
        printf("registered %d ", s->index);
        printName(set->ServiceName);
        printf("\n");
    } else if (status == mStatus_NameConflict) {
        printf("conflict %d\n", s->index);
        printf("rename %d %d\n", s->index, int(mDNS_RenameAndReregisterService(m, set, nullptr)));
    } else if (status == mStatus_MemFree) {
        printf("memfree %d\n", s->index);
    } else {
        printf("status %d %d\n", s->index, int(status));
    }
    fflush(stdout);
}

void registerAll() {
    for (int i = 0; i < serviceCount; ++i) {
        Service &s = services[i];
        domainlabel label;
        domainname type, domain;
        MakeDomainLabelFromLiteralString(&label, s.name);
        // "_http._tcp,_printer": the type, then its subtypes' labels.
        snprintf(s.typeText, sizeof s.typeText, "%s", s.type);
        s.numSubtypes = 0;
        for (char *c = strchr(s.typeText, ','); c && s.numSubtypes < kMaxSubtypes;) {
            *c++ = 0;
            char *end = strchr(c, ',');
            if (end) *end = 0;
            MakeDomainLabelFromLiteralString(&s.subtypes[s.numSubtypes++].SubType, c);
            c = end ? end : nullptr;
        }
        MakeDomainNameFromDNSNameString(&type, s.typeText);
        MakeDomainNameFromDNSNameString(&domain, "local.");
        mDNSIPPort port;
        port.b[0] = mDNSu8(s.port >> 8);
        port.b[1] = mDNSu8(s.port);
        mStatus st = mDNS_RegisterService(&core, &s.set, &label, &type, &domain, nullptr, port,
                                          nullptr, s.txt, s.txtLen,
                                          s.numSubtypes ? s.subtypes : nullptr,
                                          mDNSu32(s.numSubtypes),
                                          mDNSInterface_Any, callback, nullptr, 0);
        s.live = st == mStatus_NoError;
        printf("register %d %d\n", i, int(st));
    }
    fflush(stdout);
}

void deregister(Service &s) {
    s.live = false;
    printf("deregister %d %d\n", s.index, int(mDNS_DeregisterService_drt(&core, &s.set,
                                                                      mDNS_Dereg_normal)));
    fflush(stdout);
}

void shutdownCore(bool deregisterFirst) {
    for (int i = 0; i < serviceCount; ++i)
        if (services[i].live && deregisterFirst) deregister(services[i]);
    mDNS_StartExit(&core);
    mDNS_FinalExit(&core);
}

bool startCore() {
    mStatus st = mDNS_Init(&core, &platform, nullptr, 0, 1, nullptr, nullptr);
    printf("init %d\n", int(st));
    fflush(stdout);
    if (st != mStatus_NoError) return false;
    registerAll();
    return true;
}

int parse(int argc, char **argv, int i) {
    while (i < argc) {
        if (serviceCount == kMaxServices || argc - i < 3) return -1;
        Service &s = services[serviceCount];
        s.index = serviceCount++;
        s.name = argv[i];
        s.type = argv[i + 1];
        s.port = unsigned(strtoul(argv[i + 2], nullptr, 0));
        for (i += 3; i < argc && strcmp(argv[i], "--") != 0; ++i) {
            size_t n = strlen(argv[i]);
            if (n > 255 || s.txtLen + 1 + n > sizeof s.txt) return -1;
            s.txt[s.txtLen] = mDNSu8(n);
            memcpy(s.txt + s.txtLen + 1, argv[i], n);
            s.txtLen = mDNSu16(s.txtLen + 1 + n);
        }
        if (i < argc) ++i;  // the "--"
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool exitOnly = argc > 1 && strcmp(argv[1], "-x") == 0;
    if (parse(argc, argv, exitOnly ? 2 : 1) != 0) {
        fprintf(stderr, "usage: mdnsreg [-x] NAME TYPE PORT [TXT...] [-- NAME TYPE PORT ...]\n");
        return 2;
    }
    sigset_t block, old;
    sigemptyset(&block);
    const int handled[] = {SIGTERM, SIGINT, SIGUSR1, SIGHUP};
    for (int sig : handled) {
        signal(sig, onSignal);
        sigaddset(&block, sig);
    }
    // Signals are taken only inside pselect, so none is missed between loops.
    sigprocmask(SIG_BLOCK, &block, &old);
    if (!startCore()) return 1;
    while (!stopFlag) {
        if (usr1Flag) {
            usr1Flag = 0;
            for (int i = 0; i < serviceCount; ++i)
                if (services[i].live) {
                    deregister(services[i]);
                    break;
                }
        }
        if (hupFlag) {
            hupFlag = 0;
            shutdownCore(true);
            if (!startCore()) return 1;
        }
        fd_set readfds;
        FD_ZERO(&readfds);
        int nfds = 0;
        timeval tv{1, 0};
        mDNSPosixGetFDSet(&core, &nfds, &readfds, &tv);
        timespec ts{tv.tv_sec, long(tv.tv_usec) * 1000};
        if (pselect(nfds, &readfds, nullptr, nullptr, &ts, &old) > 0)
            mDNSPosixProcessFDSet(&core, &readfds);
    }
    shutdownCore(!exitOnly);
    printf("exit\n");
    return 0;
}
