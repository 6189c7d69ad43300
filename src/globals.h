// Process-wide logger.
#pragma once

#include <cstdarg>
#include <cstdio>

// Public functions and globals of the daemon's modules have C linkage and are
// exported from the executable under their own names.
#define VESK_EXPORT extern "C" __attribute__((visibility("default")))

// Destination stream; null sends messages to the system log.
VESK_EXPORT FILE *logFile;

VESK_EXPORT void Globals_init(void);
VESK_EXPORT void Globals_shutdown(void);
VESK_EXPORT int Globals_syslog(int level, const char *format, ...);
VESK_EXPORT const char *Globals_trimPath(const char *path);

// Logs like Globals_syslog, for the fatal-signal handler: skips the message
// (and returns -1) when the calling thread already holds the logger's lock or
// the lock cannot be had within about two seconds, so that a fault inside
// the logger cannot wait for itself.
int Globals_syslogFromSignal(int level, const char *format, ...);

// A broken invariant (a failed thread or mutex primitive): writes
// "<module>: <routine>: <call> failed" to standard error and aborts. Always
// compiled in, whatever NDEBUG says.
[[noreturn]] void Globals_assertFailed(const char *module, const char *routine,
                                       const char *call);
#define VESK_ASSERT(ok, module, routine, call) \
    ((ok) ? (void)0 : Globals_assertFailed(module, routine, call))
