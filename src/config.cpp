// Service definition loader: reads the drop-in directory once at start and
// turns each complete definition into a config_entry.
//
// A definition file is a sequence of lines ended by a newline or a NUL. A key
// line is 1 to 31 ASCII alphanumerics, "=", and a value of at most 63 bytes;
// every other line is ignored. "DESC" starts a definition, "TYPE" and "PORT"
// set (and replace) its type and port, each "TXT" appends one string to its
// TXT data. A line whose end is not inside the file is ignored.
#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

config_entry *config_entry_list = nullptr;

namespace {

constexpr char kDirectory[] = "/var/run/veskmdnsd.d/";
constexpr size_t kDirectoryLength = sizeof(kDirectory) - 1;
constexpr size_t kFileNameMax = 255;
constexpr char kDomain[] = "local.";

constexpr size_t kKeyMax = 31;    // longest key, copied into kKeyMax + 1 bytes
constexpr size_t kValueMax = 63;  // longest value, copied into kValueMax + 1 bytes
constexpr int32_t kTxtMax = 255;  // TXT data of one entry (RFC 6763 section 6)
constexpr uint32_t kPortMax = 65535;

bool isAlnum(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The white space that strtoul skips in the C locale.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The first newline or NUL in [p, end), or end when there is none.
const uint8_t *findLineEnd(const uint8_t *p, const uint8_t *end) {
    while (p < end && *p != '\n' && *p != '\0') ++p;
    return p;
}

char *copyString(const char *text) {
    size_t length = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(length));
    if (copy) memcpy(copy, text, length);
    return copy;
}

// strtoul with base detection, with the results of a 32-bit unsigned long
// on every host: a magnitude that does not fit 32 bits gives 0xFFFFFFFF, a
// minus sign negates modulo 2^32.
uint32_t convertPort(const char *text) {
    unsigned long value = strtoul(text, nullptr, 0);
    if constexpr (sizeof(unsigned long) > sizeof(uint32_t)) {
        const char *digits = text;
        while (isSpace(*digits)) ++digits;
        if (*digits == '+' || *digits == '-') ++digits;
        // Without a figure here strtoul found no number and gave 0.
        if (*digits >= '0' && *digits <= '9' && strtoul(digits, nullptr, 0) > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// Why a finished entry cannot be advertised, for the admin's log; null when
// it is complete. A port outside 1-65535 would reach the wire cut to its low
// 16 bits, pointing clients at another service, so it is refused like 0.
const char *whyIncomplete(const config_entry *entry, char *text, size_t size) {
    if (!entry->name || !entry->domain) return "out of memory";
    int n = 0;
    if (!entry->type) n = snprintf(text, size, "no TYPE");
    const char *separator = n > 0 ? ", " : "";
    if (entry->port == 0)
        n = snprintf(text + n, size - n, "%sno PORT (or a PORT of 0)", separator);
    else if (entry->port > kPortMax)
        n = snprintf(text + n, size - n, "%sPORT %lu is outside 1-65535", separator,
                     static_cast<unsigned long>(entry->port));
    return n > 0 ? text : nullptr;
}

// Pushes a complete entry at the head of the list; releases any other, with
// a line that says why.
void config_entry_finish(config_entry *entry, const char *path) {
    if (!entry) return;
    char text[80];
    const char *why = whyIncomplete(entry, text, sizeof text);
    if (!why) {
        entry->next = config_entry_list;
        config_entry_list = entry;
        return;
    }
    Globals_syslog(LOG_INFO, "Definition \"%s\" in %s skipped: %s",
                   entry->name ? entry->name : "", path, why);
    free(entry->name);
    free(entry->type);
    free(entry);
}

// Appends one TXT string (length byte, then the bytes) if the data stays
// within 255 bytes; otherwise the data is left as it was.
void appendTxt(config_entry *entry, const char *value, size_t length) {
    int32_t needed = static_cast<int32_t>(length) + 1;
    if (entry->txtLength + needed > kTxtMax) return;
    entry->txtData[entry->txtLength] = static_cast<uint8_t>(length);
    memcpy(entry->txtData + entry->txtLength + 1, value, length);
    entry->txtLength += needed;
}

// One file's parse: the entry under construction and what the log needs.
struct FileParse {
    config_entry *current;  // null before the first "DESC" line
    const char *path;
    bool sawDesc;
};

// Applies one key line to the entry under construction, which a "DESC" line
// finishes and replaces (with null when the record cannot be allocated).
void applyKeyLine(FileParse &file, const char *key, const char *value, size_t valueLength) {
    config_entry *entry = file.current;
    if (strcmp(key, "DESC") == 0) {
        file.sawDesc = true;
        config_entry_finish(entry, file.path);
        entry = static_cast<config_entry *>(calloc(1, sizeof(config_entry)));
        if (entry) {
            entry->name = copyString(value);
            entry->domain = kDomain;
        }
        file.current = entry;
    } else if (!entry) {
        return;  // key lines before the first "DESC" line
    } else if (strcmp(key, "TYPE") == 0) {
        free(entry->type);
        entry->type = copyString(value);
    } else if (strcmp(key, "PORT") == 0) {
        entry->port = convertPort(value);
    } else if (strcmp(key, "TXT") == 0) {
        appendTxt(entry, value, valueLength);
    }
}

// A file that yields no definition at all, and why, for the admin's log.
void noteFileSkipped(const char *path, const char *why, int err = 0) {
    if (err != 0)
        Globals_syslog(LOG_INFO, "Definition file %s skipped: %s (%s)", path, why, strerror(err));
    else
        Globals_syslog(LOG_INFO, "Definition file %s skipped: %s", path, why);
}

}  // namespace

void config_parse(const uint8_t *data, size_t size, const char *path) {
    const uint8_t *end = data + size;
    const uint8_t *line = data;
    FileParse file = {nullptr, path, false};
    char key[kKeyMax + 1];
    char value[kValueMax + 1];

    while (line < end && *line != '\0') {
        const uint8_t *run = line;
        while (run < end && isAlnum(*run)) ++run;
        if (run == end) break;  // the file ends inside the key
        size_t keyLength = static_cast<size_t>(run - line);

        if (keyLength >= 1 && keyLength <= kKeyMax && *run == '=') {
            const uint8_t *valueStart = run + 1;
            const uint8_t *valueEnd = findLineEnd(valueStart, end);
            if (valueEnd == end) break;  // unterminated last line
            size_t valueLength = static_cast<size_t>(valueEnd - valueStart);
            if (valueLength > kValueMax) {
                // Too long: ignored. A NUL after it ends the file.
                if (*valueEnd == '\0') break;
                line = valueEnd + 1;
                continue;
            }
            memcpy(key, line, keyLength);
            key[keyLength] = '\0';
            memcpy(value, valueStart, valueLength);
            value[valueLength] = '\0';
            applyKeyLine(file, key, value, valueLength);
            line = valueEnd + 1;  // past the newline or the NUL
            continue;
        }

        // Not a key line: skipped up to its newline; a NUL ends the file.
        const uint8_t *lineEnd = findLineEnd(run, end);
        if (lineEnd == end || *lineEnd == '\0') break;
        line = lineEnd + 1;
    }
    config_entry_finish(file.current, path);
    if (!file.sawDesc) noteFileSkipped(path, "no DESC line");
}

namespace {

// What a directory entry is when it is not a regular file.
const char *kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "not a regular file but a directory";
    if (S_ISLNK(mode)) return "not a regular file but a symbolic link";
    if (S_ISFIFO(mode)) return "not a regular file but a FIFO";
    if (S_ISSOCK(mode)) return "not a regular file but a socket";
    return "not a regular file but a device";
}

// Reads one regular file and parses it. The descriptor is opened
// without following a link and without blocking, and checked again after the
// open, so an entry replaced by a link or a FIFO after lstat is not read.
void loadFile(const char *path) {
    struct stat status;
    if (lstat(path, &status) != 0) {
        noteFileSkipped(path, "cannot be examined", errno);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        noteFileSkipped(path, kindOf(status.st_mode));
        return;
    }

    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "Could not open %s\n", path);
        noteFileSkipped(path, "cannot be opened", err);
        return;
    }
    if (fstat(fd, &status) != 0) {
        int err = errno;
        fprintf(stderr, "Could not stat %s\n", path);
        noteFileSkipped(path, "cannot be examined", err);
        close(fd);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        noteFileSkipped(path, kindOf(status.st_mode));
        close(fd);
        return;
    }
    // Read into memory rather than mapped: a file that shrinks while it is
    // read (a program rewriting it) then gives fewer bytes, where a mapping
    // would fault on the pages past its new end. Bytes added after fstat are
    // not read. (Through the C library's stream, which the account look-up
    // needs anyway; closing it closes the descriptor.)
    uint8_t *data = nullptr;
    errno = EFBIG;
    if (status.st_size > 0 && static_cast<uintmax_t>(status.st_size) <= SIZE_MAX)
        data = static_cast<uint8_t *>(malloc(static_cast<size_t>(status.st_size)));
    FILE *file = data != nullptr ? fdopen(fd, "r") : nullptr;
    int err = errno;  // why there is no buffer or no stream
    size_t got = 0;
    if (file != nullptr) {
        errno = 0;
        got = fread(data, 1, static_cast<size_t>(status.st_size), file);
        err = errno;
        fclose(file);
    } else {
        close(fd);
    }
    if (got == 0 || err != 0) {
        // Includes every empty file, as a mapping of length 0 is refused,
        // and one emptied since fstat.
        fprintf(stderr, "Could not map %s\n", path);
        if (err == 0 || status.st_size == 0)
            noteFileSkipped(path, "empty");
        else
            noteFileSkipped(path, "cannot be read", err);
    } else {
        config_parse(data, got, path);
    }
    free(data);
}

}  // namespace

int config_load(void) {
    DIR *dir = opendir(kDirectory);
    if (!dir) return 0;

    char path[kDirectoryLength + kFileNameMax + 1];
    memcpy(path, kDirectory, kDirectoryLength);
    while (const dirent *item = readdir(dir)) {
        // The directory's own entries are not definition files to report.
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
        size_t nameLength = strlen(item->d_name);
        if (nameLength > kFileNameMax) continue;
        memcpy(path + kDirectoryLength, item->d_name, nameLength + 1);
        loadFile(path);
    }
    return closedir(dir);
}
