// Entry module: command line, lifecycle, privilege drop and signal handling.
#pragma once

#include "globals.h"

// The program's name; the core library resolves it from the program at load
// time and tags its own diagnostics with it.
VESK_EXPORT const char ProgramName[10];

// Becomes "nobody" with its group as the only group, standard streams on
// "/dev/null" and "/" as working directory, an empty capability bounding set
// and no_new_privs; on any failure logs at LOG_CRIT and ends the process with
// status 4.
void dropPrivileges(void);

// Sets the daemon's signal dispositions; false after a failure has been
// reported on standard error and the affected dispositions put back.
bool installSignalHandlers(void);

// SIGTERM, SIGINT: records the request; ends the main thread's wait.
void onTerminateSignal(int signalNumber);

// SIGILL, SIGBUS, SIGSEGV, SIGABRT: reports, then dies by the same signal.
void onFatalSignal(int signalNumber);
