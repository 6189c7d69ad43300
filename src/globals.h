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
