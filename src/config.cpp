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

constexpr size_t kKeyMax = 31;    // longest key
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
    if (!entry->name) return "out of memory";
    const char *noType = entry->type ? "" : "no TYPE";
    if (entry->port != 0 && entry->port <= kPortMax) return entry->type ? nullptr : noType;
    // One or two reasons, a comma between; the port's value where it has one.
    snprintf(text, size,
             entry->port == 0 ? "%s%sno PORT (or a PORT of 0)" : "%s%sPORT %lu is outside 1-65535",
             noType, entry->type ? "" : ", ", static_cast<unsigned long>(entry->port));
    return text;
}

// One line of the loader's report on a definition: its name as written, its
// file, and what became of it ("what" and "why" run on from the file name).
void noteDefinition(const char *name, const char *path, const char *what, const char *why) {
    Globals_syslog(LOG_INFO, "Definition \"%s\" in %s%s%s", name ? name : "", path, what, why);
}

// Why the core will refuse a complete entry's type, checked on the wire form
// that the server hands it ("_name" of 1-15 bytes, then "_tcp" or "_udp");
// null when it will not. A file with DOS line ends gets the reason it needs.
const char *typeProblem(const char *type) {
    size_t length = strlen(type);
    if (length > 0 && type[length - 1] == '\r') return "TYPE ends with a carriage return";
    domainname wire = {};
    MakeDomainNameFromDNSNameString(&wire, type);
    const uint8_t *t = wire.c;
    if (t[0] >= 2 && t[0] <= 16 && t[1] == '_') {
        const uint8_t *proto = t + t[0] + 1;
        // The transport in either case: only 'T' and 't' give 't' under | 0x20.
        uint8_t a = proto[2] | 0x20, b = proto[3] | 0x20, c = proto[4] | 0x20;
        if (proto[0] == 4 && proto[1] == '_' && proto[5] == 0 &&
            ((a == 't' && b == 'c' && c == 'p') || (a == 'u' && b == 'd' && c == 'p')))
            return nullptr;
    }
    return "TYPE must be _name._tcp or _name._udp";
}

// Pushes a complete entry at the head of the list; releases any other, with
// a line that says why. A type the core will refuse is said at once, in
// words, beside the status that the server logs at each registration.
void config_entry_finish(config_entry *entry, const char *path) {
    if (!entry) return;
    char text[80];
    const char *why = whyIncomplete(entry, text, sizeof text);
    if (!why) {
        if (const char *problem = typeProblem(entry->type))
            noteDefinition(entry->name, path, ": ", problem);
        entry->next = config_entry_list;
        config_entry_list = entry;
        return;
    }
    noteDefinition(entry->name, path, " skipped: ", why);
    free(entry->name);
    free(entry->type);
    free(entry);
}

// One file's parse: the entry under construction and what the log needs.
struct FileParse {
    config_entry *current;  // null before the first "DESC" line
    const char *path;
    bool sawDesc;
};

// Appends one TXT string (length byte, then the bytes) if it has at most 63
// bytes and the data stays within 255 bytes; otherwise the data is left as it
// was, and the log says so.
void appendTxt(const FileParse &file, const char *value, size_t length, bool tooLong) {
    config_entry *entry = file.current;
    int32_t needed = static_cast<int32_t>(length) + 1;
    if (tooLong || entry->txtLength + needed > kTxtMax) {
        noteDefinition(entry->name, file.path, ": TXT line left out: ",
                       tooLong ? "longer than 63 bytes" : "the TXT data would pass 255 bytes");
        return;
    }
    entry->txtData[entry->txtLength] = static_cast<uint8_t>(length);
    memcpy(entry->txtData + entry->txtLength + 1, value, length);
    entry->txtLength += needed;
}

// A keyword's first four bytes as one number, in the order memcpy reads
// them on this machine.
constexpr uint32_t keyTag(const char (&word)[5]) {
    uint32_t b0 = uint8_t(word[0]), b1 = uint8_t(word[1]), b2 = uint8_t(word[2]),
             b3 = uint8_t(word[3]);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? b0 | b1 << 8 | b2 << 16 | b3 << 24
                                                     : b0 << 24 | b1 << 16 | b2 << 8 | b3;
}
constexpr uint32_t keyTag(const char (&word)[4]) {
    const char four[5] = {word[0], word[1], word[2], 0, 0};
    return keyTag(four);
}

// Applies one key line, its key given as a tag (keyTag; 0 for a key of
// another length), to the entry under construction, which a "DESC" line
// finishes and replaces (with null when the record cannot be allocated).
// A value over 63 bytes (tooLong; value holds its first 63) is not applied.
// A long "DESC" still ends the definition before it, and its own definition
// is skipped up to the next "DESC", so that its lines cannot rewrite the one
// before; a long "TXT" is left out of its definition. Both are logged.
void applyKeyLine(FileParse &file, uint32_t tag, const char *value, size_t valueLength,
                  bool tooLong) {
    config_entry *entry = file.current;
    if (tag == keyTag("DESC")) {
        file.sawDesc = true;
        config_entry_finish(entry, file.path);
        entry = nullptr;
        if (tooLong)
            noteDefinition(value, file.path, " skipped: ", "the name is longer than 63 bytes");
        else
            entry = static_cast<config_entry *>(calloc(1, sizeof(config_entry)));
        if (entry) {
            entry->name = strdup(value);
            entry->domain = kDomain;
        }
        file.current = entry;
    } else if (!entry) {
        return;  // key lines before the first "DESC" line, or in a skipped one
    } else if (tag == keyTag("TXT")) {
        appendTxt(file, value, valueLength, tooLong);
    } else if (tooLong) {
        return;
    } else if (tag == keyTag("TYPE")) {
        free(entry->type);
        entry->type = strdup(value);
    } else if (tag == keyTag("PORT")) {
        entry->port = convertPort(value);
    }
}

// A directory or a file that yields no definition at all, and why, for the
// admin's log: the reason, then the system's (err) or more words.
void noteSkipped(const char *kind, const char *path, const char *why, int err,
                 const char *more = "") {
    Globals_syslog(LOG_INFO,
                   err != 0 ? "Definition %s %s skipped: %s (%s)" : "Definition %s %s skipped: %s%s",
                   kind, path, why, err != 0 ? strerror(err) : more);
}

void noteFileSkipped(const char *path, const char *why, int err = 0) {
    noteSkipped("file", path, why, err);
}

}  // namespace

void config_parse(const uint8_t *data, size_t size, const char *path) {
    const uint8_t *end = data + size;
    const uint8_t *line = data;
    FileParse file = {nullptr, path, false};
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
            // The keywords are compared as four bytes: a four-letter key's,
            // a three-letter one's with a NUL for the "=" after it. No key
            // of another length is one, and none is copied.
            uint32_t tag = 0;
            if (keyLength == 3 || keyLength == 4) {
                memcpy(&tag, line, sizeof tag);
                if (keyLength == 3) tag &= keyTag("\xff\xff\xff");
            }
            bool tooLong = valueLength > kValueMax;
            if (tooLong) valueLength = kValueMax;
            memcpy(value, valueStart, valueLength);
            value[valueLength] = '\0';
            applyKeyLine(file, tag, value, valueLength, tooLong);
            // A NUL after a value that is too long ends the file.
            if (tooLong && *valueEnd == '\0') break;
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

// What a directory entry is instead of a regular file, by the number of its
// type (S_IFMT >> 12): offsets into one string of the names, so that the
// static daemon carries neither a chain of tests nor a table of pointers.
constexpr char kKinds[] = "device\0FIFO\0directory\0symbolic link\0socket";
constexpr uint8_t kKindAt[16] = {0, 7, 0, 0, 12, 0, 0, 0, 0, 0, 22, 0, 36, 0, 0, 0};
static_assert(S_IFIFO >> 12 == DT_FIFO && S_IFCHR >> 12 == DT_CHR && S_IFDIR >> 12 == DT_DIR &&
                  S_IFBLK >> 12 == DT_BLK && S_IFLNK >> 12 == DT_LNK &&
                  S_IFSOCK >> 12 == DT_SOCK && DT_FIFO == 1 && DT_CHR == 2 && DT_DIR == 4 &&
                  DT_BLK == 6 && DT_LNK == 10 && DT_SOCK == 12,
              "the file types as Linux numbers them");

// A directory entry that is not a regular file, and what it is instead (its
// type's number).
void noteNotRegular(const char *path, unsigned type) {
    noteSkipped("file", path, "not a regular file but a ", 0, kKinds + kKindAt[type & 15]);
}

// Reads one regular file and parses it. The directory listing has passed
// over the entries it knows are no regular files; the descriptor is opened
// without following a link and without blocking, and checked once open, so
// an entry replaced by a link or a FIFO after the listing is not read.
void loadFile(const char *path) {
    struct stat status;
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
        noteNotRegular(path, (status.st_mode & S_IFMT) >> 12);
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

// The directory missing, unreadable or empty is said once: the daemon then
// advertises nothing, and the admin should learn why.
int config_load(void) {
    DIR *dir = opendir(kDirectory);
    if (!dir) {
        noteSkipped("directory", kDirectory, "cannot be opened", errno);
        return 0;
    }

    char path[kDirectoryLength + kFileNameMax + 1];
    memcpy(path, kDirectory, kDirectoryLength);
    bool empty = true;
    while (const dirent *item = readdir(dir)) {
        // The directory's own entries are not definition files to report.
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
        empty = false;
        size_t nameLength = strlen(item->d_name);
        if (nameLength > kFileNameMax) continue;
        memcpy(path + kDirectoryLength, item->d_name, nameLength + 1);
        // The listing's type, as lstat would give it; a file system that
        // does not tell leaves it to the checks of loadFile.
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN)
            noteNotRegular(path, item->d_type);
        else
            loadFile(path);
    }
    if (empty) noteSkipped("directory", kDirectory, "empty", 0);
    return closedir(dir);
}
