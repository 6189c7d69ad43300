// Drives the logger's system-log form step by step for test_syslog.py, which
// runs it in a sandbox with its own /dev/log receiver. After each step it
// prints the number of open sockets, so the test can see when the system log
// connection is opened and closed.
#include "globals.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int openSockets()
{
    int count = 0;
    for (int fd = 0; fd < 256; fd++) {
        int type;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0)
            count++;
    }
    return count;
}

void step(const char *name)
{
    printf("%s %d\n", name, openSockets());
    fflush(stdout);
}

} // namespace

// With /proc hidden (one of the test's runs) a leak checker cannot work;
// consulted at exit by LeakSanitizer builds only.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return access("/proc/self/exe", F_OK) != 0;
}

int main()
{
    step("start");
    Globals_init();
    step("init");
    Globals_syslog(LOG_CRIT, "first %d", 1);
    step("first");
    Globals_syslog(LOG_NOTICE, "second %s", "two");
    Globals_syslog(LOG_DEBUG, "wide %S", L"three");
    step("more");

    // A stream in between: the connection stays open, and is not opened
    // again when messages return to the system log.
    char *buffer = nullptr;
    size_t size = 0;
    logFile = open_memstream(&buffer, &size);
    Globals_syslog(LOG_INFO, "to the stream");
    fclose(logFile);
    logFile = nullptr;
    step("stream");
    Globals_syslog(LOG_ERR, "back");
    step("back");

    Globals_shutdown();
    step("shutdown");
    Globals_init();
    Globals_shutdown();
    step("quiet");
    free(buffer);
    return 0;
}
