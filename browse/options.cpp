/*
 * Turns the command line into an Options record, or into an exit status when there is nothing to
 * run. parseOptions first gathers the flags, then checks which of them go together, and last
 * builds the wire-form names from the operands. The type name comes before the instance name,
 * which is joined onto it. A result of -1 means go on; anything else is the status to exit with,
 * its message already printed. After an error the record may be partly filled.
 */
#include "options.h"

#include <getopt.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "wire/name.h"

namespace browse {
namespace {

// The upper bound for -w, which the usage text prints as well.
constexpr int kMaxWait = 60;

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake.
void printUsage(FILE *out, const char *prog) {
    fprintf(out,
            "usage: %s [-p] [-w seconds] [-i interface] [-a] [type]\n"
            "       %s [-p] [-w seconds] [-i interface] -r instance type\n"
            "       %s [-p] [-i interface] -f [type]\n"
            "\n"
            "Lists the DNS-SD services seen on the local link by multicast DNS.\n"
            "  (no type)     list the service types (_services._dns-sd._udp.local.)\n"
            "  type          list the instances of a type, e.g. _ipp._tcp\n"
            "  -a            with a type: also resolve every instance found\n"
            "  -r instance   resolve one instance: host, port, TXT strings, addresses\n"
            "  -f            follow: a line for each appearance (+) and removal (-),\n"
            "                until interrupted\n"
            "  -p            one tab-separated line per record, for scripts\n"
            "  -w seconds    wait at most this long for answers (1-%d, default 3)\n"
            "  -i interface  ask on this interface only (default: every one)\n"
            "  -h, --help    show this text\n"
            "Exit status: 0 found, 1 nothing found, 2 usage error, 3 network error.\n",
            prog, prog, prog, kMaxWait);
}

// Hands back the exit status, so callers can report and leave in one return statement. arg may be
// null, and the colon is then left out too.
int usageError(const char *prog, const char *what, const char *arg) {
    fprintf(stderr, "%s: %s%s%s\n", prog, what, arg ? ": " : "", arg ? arg : "");
    printUsage(stderr, prog);
    return kExitUsage;
}

// "_ipp._tcp", "_ipp._tcp.local" and "_ipp._tcp.local." all name the type in
// the local domain.
bool makeTypeName(const char *text, domainname &out) {
    char full[300];
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '.') n--;
    // With trailing dots gone, "_ipp._tcp" gets ".local." and "_ipp._tcp.local" gets just ".", so
    // both end as "_ipp._tcp.local.".
    const char *suffix = ".local.";
    if (n >= 6 && strncasecmp(text + n - 6, ".local", 6) == 0) suffix = ".";
    // Refuses text that is empty or all dots, and text that snprintf would have to cut.
    if (n == 0 || n + strlen(suffix) >= sizeof full) return false;
    snprintf(full, sizeof full, "%.*s%s", static_cast<int>(n), text, suffix);
    return mdns::wire::makeNameFromPresentation(&out, full) != nullptr;
}

// The instance becomes one label in front of the type, so its limit is 63 bytes, not characters. A
// first byte of 0 is an empty label and is refused.
bool makeInstanceName(const char *instance, const domainname &type, domainname &out) {
    domainlabel label;
    if (strlen(instance) > 63) return false;  // would be cut: not the name asked for
    if (!mdns::wire::makeLabelFromLiteral(&label, instance) || label.c[0] == 0) return false;
    return mdns::wire::joinName(out.c, label.c, type.c);
}

}  // namespace

int parseOptions(int argc, char **argv, Options &opts) {
    // argv may be empty or hold an empty name. The next line keeps what follows the last slash,
    // unless nothing does.
    const char *prog = argc > 0 && argv[0][0] ? argv[0] : "veskmdns-browse";
    if (const char *slash = strrchr(prog, '/')) prog = slash[1] ? slash + 1 : prog;
    const char *instance = nullptr;
    bool waitGiven = false;
    static const option longOptions[] = {{"help", no_argument, nullptr, 'h'}, {}};
    int c;
    // Silences getopt's own messages. The colon that starts the option string makes a missing
    // operand come back as ':' instead of '?', so the two errors get different texts.
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":afpw:i:r:h", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'a': opts.resolveAll = true; break;
        case 'f': opts.follow = true; break;
        case 'p': opts.lines = true; break;
        case 'i':
            // Checked here so that a mistyped name is a usage error rather than a network one.
            if (if_nametoindex(optarg) == 0) return usageError(prog, "no such interface", optarg);
            opts.interface = optarg;
            break;
        case 'r': instance = optarg; break;
        case 'w': {
            char *end = nullptr;
            long v = strtol(optarg, &end, 10);
            // Rejects an empty operand, trailing text as in "5s", and values outside the range;
            // strtol's overflow result falls outside it too.
            if (*optarg == '\0' || *end != '\0' || v < 1 || v > kMaxWait)
                return usageError(prog, "bad wait", optarg);
            opts.waitSeconds = static_cast<int>(v);
            // Kept apart because the value alone cannot tell a given -w from the default.
            waitGiven = true;
            break;
        }
        case 'h': printUsage(stdout, prog); return kExitFound;
        case ':': {
            char opt[3] = {'-', static_cast<char>(optopt), 0};
            return usageError(prog, "option needs an operand", opt);
        }
        default: {
            // optopt is 0 for an unknown long option; argv holds its text.
            char opt[3] = {'-', static_cast<char>(optopt), 0};
            return usageError(prog, "unknown option", optopt ? opt : argv[optind - 1]);
        }
        }
    }
    // Tested after the loop, so the order of the options does not matter.
    if (opts.follow && (instance || opts.resolveAll))
        return usageError(prog, "-f follows a list of types or instances: not with -r or -a",
                          nullptr);
    if (opts.follow && waitGiven)
        return usageError(prog, "-f runs until interrupted: not with -w", nullptr);
    int rest = argc - optind;
    if (rest > 1) return usageError(prog, "too many arguments", argv[optind + 1]);
    // Without a type only the list of types makes sense, so -r and -a are refused.
    if (rest == 0) {
        if (instance) return usageError(prog, "-r needs a service type", nullptr);
        if (opts.resolveAll) return usageError(prog, "-a needs a service type", nullptr);
        opts.mode = Mode::Types;
        return -1;
    }
    if (!makeTypeName(argv[optind], opts.typeName))
        return usageError(prog, "bad service type", argv[optind]);
    opts.mode = Mode::Browse;
    if (instance) {
        if (!makeInstanceName(instance, opts.typeName, opts.instanceName))
            return usageError(prog, "bad instance name", instance);
        opts.mode = Mode::Resolve;
    }
    return -1;
}

}  // namespace browse
