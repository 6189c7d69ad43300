// The daemon's entry point: command line, usage text and the order of life
// from start to shutdown.
#include "main.h"

#include "config.h"
#include "server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

const char ProgramName[10] = "veskmdnsd";

namespace {

constexpr unsigned versionMajor = 1, versionMinor = 0, versionPatch = 0;
constexpr const char *productName = "Vesk mDNS";
constexpr const char *aboutBlock = "Vesk Multicast DNS Daemon\n"
                                   "Copyright (C) 2026 Vesk Networks\n"
                                   "https://www.vesk.example/mdns\n";
// The name in the usage text is shortened to this many bytes, so that each
// of its lines stays within 255 bytes and the whole text within 1024.
constexpr int maxShownNameLength = 225;

// A glibc getopt reorders arguments unless the option string begins with '+';
// parsing must stop at the first argument that is not an option.
#ifdef __GLIBC__
constexpr const char *optionString = "+:hr:";
#else
constexpr const char *optionString = ":hr:";
#endif

// The twelve lines of the usage text, with one formatted write.
void printUsage(const char *argv0)
{
    const char *name = Globals_trimPath(argv0);
    if (name == nullptr)
        name = ProgramName;
    printf("%.*s v%u.%u.%u\n%s\n%s\nusage: %.*s [-h] [-r <log file>]\n\n"
           "options:\n   -h display this usage\n   -r log to file instead of syslog\n\n",
           maxShownNameLength, name, versionMajor, versionMinor, versionPatch, productName,
           aboutBlock, maxShownNameLength, name);
}

// The "-r" operand: "stdout", "stderr" or a path opened for append.
bool chooseLogDestination(const char *operand)
{
    if (strcmp(operand, "stdout") == 0)
        logFile = stdout;
    else if (strcmp(operand, "stderr") == 0)
        logFile = stderr;
    else
        logFile = fopen(operand, "a");
    if (logFile != nullptr)
        return true;
    int error = errno;
    fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", operand, error,
            strerror(error));
    return false;
}

// Descriptors above 2 that whoever started the daemon left open (a socket or
// a file of its parent) must not stay with a process that then answers the
// network. The process's own list in /proc names them; without /proc, those
// below FD_SETSIZE are closed one by one.
void closeInheritedDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        for (int fd = 3; fd < FD_SETSIZE; fd++)
            close(fd);
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        int fd = int(strtoul(entry->d_name, nullptr, 10));
        if (fd > 2 && fd != dirfd(dir))
            close(fd);
    }
    closedir(dir);
}

// A process started with descriptor 0, 1 or 2 closed would otherwise hand
// that number to the first file it opens (the log file, the system-log
// socket), which the privilege drop then points at "/dev/null".
void fillStandardDescriptors()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            return;
        if (fd > 2) {
            close(fd);
            return;
        }
    }
}

// Set by onTerminateSignal. A request that arrives before the main thread
// waits is remembered here, so the wait below ends at once.
volatile sig_atomic_t terminateRequested = 0;

[[noreturn]] void failPrivilegeDrop(const char *format, int error)
{
    Globals_syslog(LOG_CRIT, format, error, strerror(error));
    exit(4);
}

// Takes every capability out of the bounding set, so that no program this
// process could ever execute gains one. Needs CAP_SETPCAP, so it runs while
// the process is still root. Dropping one that is not in the set succeeds;
// the first number past the kernel's last capability fails with EINVAL.
// Started without CAP_SETPCAP (a service manager's capability allow-list),
// the first drop fails with EPERM and the set is left as it is: the change
// of user ids clears every capability the process holds, and no_new_privs
// keeps an executed program from gaining any.
bool emptyCapabilityBoundingSet()
{
    int cap = 0;
    while (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0)
        cap++;
    return errno == EINVAL || (cap == 0 && errno == EPERM);
}

// SIGTERM and SIGINT stay blocked on the main thread except while it waits,
// and every thread created after blockTermination inherits the block: these
// signals therefore always reach the main thread, inside sigsuspend, which
// (unlike a flag test followed by pause) cannot miss one.
void blockTermination(sigset_t *waitMask)
{
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigaddset(&terminate, SIGINT);
    pthread_sigmask(SIG_BLOCK, &terminate, waitMask);
    sigdelset(waitMask, SIGTERM);
    sigdelset(waitMask, SIGINT);
}

void waitForTermination(const sigset_t *waitMask)
{
    while (!terminateRequested)
        sigsuspend(waitMask);
}

// Returns the exit status; the shutdown sequence follows in main.
int run()
{
    config_load();
    dropPrivileges();
    if (!installSignalHandlers())
        return 3;
    sigset_t waitMask;
    blockTermination(&waitMask);
    if (!Server_start())
        return 1;
    waitForTermination(&waitMask);
    Server_stop();
    return 0;
}

int shutdownSequence(int status)
{
    Globals_syslog(LOG_INFO, ">>> Shutdown <<<");
    if (logFile != nullptr) {
        fclose(logFile);
        logFile = nullptr;
    }
    Globals_shutdown();
    return status;
}

// Parses the command line; returns -1 at the end of the options, otherwise
// the exit status with which to shut down.
int parseOptions(int argc, char **argv)
{
    opterr = 0;
    for (;;) {
        int option = getopt(argc, argv, optionString);
        switch (option) {
        case -1:
            return -1;
        case 'h':
            printUsage(argv[0]);
            return 0;
        case 'r':
            if (chooseLogDestination(optarg))
                break;
            printUsage(argv[0]);
            return 2;
        case ':':
            fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
            printUsage(argv[0]);
            return 2;
        case '?':
            fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
            printUsage(argv[0]);
            return 2;
        default:
            break;
        }
    }
}

// One step of the disposition table: false (after the report and the
// reset of the listed signals) when the installation failed.
bool checkInstalled(bool ok, const char *name, const int *resetSignals, int resetCount)
{
    if (ok)
        return true;
    int error = errno;
    fprintf(stderr, "Error %d setting %s, %s", error, name, strerror(error));
    for (int i = 0; i < resetCount; i++)
        signal(resetSignals[i], SIG_DFL);
    return false;
}

} // namespace

void dropPrivileges(void)
{
    if (geteuid() != 0) {
        Globals_syslog(LOG_CRIT, "need root privileges");
        exit(4);
    }
    struct passwd *account = getpwnam("nobody");
    if (account == nullptr) {
        Globals_syslog(LOG_CRIT, "getpwnam");
        exit(4);
    }
    uid_t uid = account->pw_uid;
    gid_t gid = account->pw_gid;
    endpwent();

    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        Globals_syslog(LOG_CRIT, "devnull");
        exit(4);
    }
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2)
        close(null);

    if (chdir("/") != 0)
        failPrivilegeDrop("chdir %d (%s)", errno);
    if (setgroups(1, &gid) != 0)
        failPrivilegeDrop("can't drop privileges %d (%s)", errno);
    if (setresgid(gid, gid, gid) != 0)
        failPrivilegeDrop("can't drop privileges %d (%s)", errno);
    if (!emptyCapabilityBoundingSet())
        failPrivilegeDrop("can't drop privileges %d (%s)", errno);
    if (setresuid(uid, uid, uid) != 0)
        failPrivilegeDrop("can't drop privileges %d (%s)", errno);
    // Nor may a set-user-ID program or file capabilities give anything back.
    // A kernel before 3.5 knows no such flag (EINVAL): nothing to set there.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 && errno != EINVAL)
        failPrivilegeDrop("can't drop privileges %d (%s)", errno);
}

bool installSignalHandlers(void)
{
    // The signals to reset after a failure: the first n of these.
    static const int installed[] = {SIGTERM, SIGINT, SIGABRT, SIGPIPE};

    if (!checkInstalled(signal(SIGTERM, onTerminateSignal) != SIG_ERR, "SIGTERM", nullptr, 0))
        return false;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (!checkInstalled(sigaction(SIGINT, &action, nullptr) == 0, "SIGINT", installed, 1))
        return false;
    signal(SIGILL, onFatalSignal);
    signal(SIGBUS, onFatalSignal);
    if (!checkInstalled(signal(SIGSEGV, onFatalSignal) != SIG_ERR, "SIGSEGV", installed, 2))
        return false;
    if (!checkInstalled(signal(SIGABRT, onFatalSignal) != SIG_ERR, "SIGABRT", installed, 3))
        return false;
    return checkInstalled(signal(SIGPIPE, SIG_IGN) != SIG_ERR, "SIGPIPE", installed, 4);
}

void onTerminateSignal(int signalNumber)
{
    (void)signalNumber;
    terminateRequested = 1;
}

#define FATAL_REPORT                                                                      \
    "veskmdnsd %d.%d.%d caught signal %d (%s) and must exit. Sorry for the inconvenience, " \
    "please contact support@vesk.example for help"

void onFatalSignal(int signalNumber)
{
    // The logger variant for this path skips the line rather than wait for a
    // lock that this thread itself holds (a fault inside the logger).
    // The same text goes to standard error with a newline: one format for
    // both keeps one copy of the text in the program.
    Globals_syslogFromSignal(LOG_ERR, FATAL_REPORT "%s", versionMajor, versionMinor,
                             versionPatch, signalNumber, strsignal(signalNumber), "");
    fprintf(stderr, FATAL_REPORT "%s", versionMajor, versionMinor, versionPatch, signalNumber,
            strsignal(signalNumber), "\n");
    signal(signalNumber, SIG_DFL);
    kill(getpid(), signalNumber);
}

int main(int argc, char **argv)
{
    closeInheritedDescriptors();
    fillStandardDescriptors();
    Globals_init();
    Globals_syslog(LOG_INFO, ">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", productName,
                   versionMajor, versionMinor, versionPatch, __DATE__, __TIME__);
    int status = parseOptions(argc, argv);
    if (status < 0)
        status = run();
    return shutdownSequence(status);
}
