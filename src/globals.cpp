// The process-wide logger: one line per message on a stream, or the system
// log, serialised by one lock.
#include "globals.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <atomic>

FILE *logFile = nullptr;

namespace {

pthread_mutex_t logMutex;
unsigned char syslogOpened = 0;
// The system log's identity: a heap copy made once, kept for the life of the
// process because the C library holds on to the pointer.
char *syslogIdentity = nullptr;
// The thread inside the locked section, for the fatal-signal path only.
std::atomic<pthread_t> logOwner;
std::atomic<unsigned char> logOwned{0};

constexpr size_t timeStampSize = 64;
constexpr size_t messageSize = 4096;
constexpr size_t wideSize = 512;
constexpr size_t exePathSize = 255;

const char *levelLabel(int level)
{
    switch (level) {
    case LOG_ERR: return "LOG_ERR    ";
    case LOG_WARNING: return "LOG_WARNING";
    case LOG_INFO: return "LOG_INFO   ";
    case LOG_DEBUG: return "LOG_DEBUG  ";
    default: return "LOG_       ";
    }
}

// True when the two characters "%S" appear anywhere in the format (a plain
// substring test: "%%S" counts too).
bool hasWideConversion(const char *format)
{
    for (; format[0] != '\0'; format++) {
        if (format[0] == '%' && format[1] == 'S')
            return true;
    }
    return false;
}

// Length of the conversion that starts at format[i] == '%': up to and with
// its conversion character, or 0 when the format ends first.
size_t conversionLength(const char *format, size_t i)
{
    size_t n = 1;
    while (format[i + n] != '\0' && strchr("-+ #0123456789.*'hlLqjzt", format[i + n]))
        n++;
    return format[i + n] == '\0' ? 0 : n + 1;
}

// Widens the format byte by byte into out (wideSize characters). Bytes
// outside ASCII become '?', since the C locale cannot write them back out. A
// format too long for the buffer is cut before the first conversion that
// would not fit whole, so no conversion is ever left half.
void widenFormat(const char *format, wchar_t *out)
{
    size_t o = 0;
    for (size_t i = 0; format[i] != '\0';) {
        size_t n = format[i] == '%' ? conversionLength(format, i) : 1;
        if (n == 0 || o + n > wideSize - 1)
            break;
        for (size_t k = 0; k < n; k++) {
            unsigned char c = static_cast<unsigned char>(format[i + k]);
            out[o++] = c < 0x80 ? static_cast<wchar_t>(c) : L'?';
        }
        i += n;
    }
    out[o] = L'\0';
}

void writeStreamLine(int level, const char *format, va_list args)
{
    char timeStamp[timeStampSize];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(timeStamp, sizeof timeStamp, "%c", &local) == 0)
        timeStamp[0] = '\0';

    if (hasWideConversion(format)) {
        wchar_t wideFormat[wideSize];
        wchar_t wideMessage[wideSize];
        memset(wideFormat, 0, sizeof wideFormat);
        memset(wideMessage, 0, sizeof wideMessage);
        widenFormat(format, wideFormat);
        // On overflow vswprintf fails but leaves what fit: keep the first 511.
        vswprintf(wideMessage, wideSize, wideFormat, args);
        wideMessage[wideSize - 1] = L'\0';
        fprintf(logFile, "%s %s %S\n", timeStamp, levelLabel(level), wideMessage);
    } else {
        char message[messageSize];
        // Bounded by the buffer: a longer message is cut to 4095 bytes.
        vsnprintf(message, sizeof message, format, args);
        fprintf(logFile, "%s %s %s\n", timeStamp, levelLabel(level), message);
    }
    fflush(logFile);
}

void openSystemLog()
{
    char exePath[exePathSize];
    memset(exePath, 0, sizeof exePath);
    if (readlink("/proc/self/exe", exePath, sizeof exePath - 1) < 0)
        exePath[0] = '\0';
    if (syslogIdentity == nullptr)
        syslogIdentity = strdup(Globals_trimPath(exePath));
    openlog(syslogIdentity != nullptr ? syslogIdentity : "", LOG_PID | LOG_CONS, LOG_USER);
    syslogOpened = 1;
}

// Called with logMutex held.
void logLocked(int level, const char *format, va_list args)
{
    logOwner = pthread_self();
    logOwned = 1;
    if (logFile != nullptr) {
        writeStreamLine(level, format, args);
    } else {
        if (!syslogOpened)
            openSystemLog();
        vsyslog(level, format, args);
    }
    logOwned = 0;
}

int Globals_syslogVA(int level, const char *format, va_list args)
{
    VESK_ASSERT(pthread_mutex_lock(&logMutex) == 0, "globals", "Globals_syslogVA",
                "pthread_mutex_lock");
    logLocked(level, format, args);
    VESK_ASSERT(pthread_mutex_unlock(&logMutex) == 0, "globals", "Globals_syslogVA",
                "pthread_mutex_unlock");
    return 0;
}

} // namespace

void Globals_init(void)
{
    VESK_ASSERT(pthread_mutex_init(&logMutex, nullptr) == 0, "globals", "Globals_init",
                "pthread_mutex_init");
    syslogOpened = 0;
}

void Globals_shutdown(void)
{
    VESK_ASSERT(pthread_mutex_destroy(&logMutex) == 0, "globals", "Globals_shutdown",
                "pthread_mutex_destroy");
    if (syslogOpened) {
        closelog();
        syslogOpened = 0;
    }
}

int Globals_syslog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = Globals_syslogVA(level, format, args);
    va_end(args);
    return result;
}

int Globals_syslogFromSignal(int level, const char *format, ...)
{
    if (logOwned && pthread_equal(logOwner, pthread_self()))
        return -1;
    // Another thread may be inside the logger: wait for it, within a bound.
    int tries = 0;
    while (pthread_mutex_trylock(&logMutex) != 0) {
        if (++tries > 200)
            return -1;
        const struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    va_list args;
    va_start(args, format);
    logLocked(level, format, args);
    va_end(args);
    pthread_mutex_unlock(&logMutex);
    return 0;
}

const char *Globals_trimPath(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void Globals_assertFailed(const char *module, const char *routine, const char *call)
{
    fprintf(stderr, "%s: %s: %s failed\n", module, routine, call);
    abort();
}
