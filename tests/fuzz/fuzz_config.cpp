// Feeds arbitrary bytes to the definition parser as one file's contents,
// checks every entry that it accepts, and compares the list with a model of
// the file format written the other way round: the file is first cut into
// lines, and each line is then classified. The log lines about what was
// dropped are formatted and counted against the model too.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

constexpr char kPath[] = "/var/run/veskmdnsd.d/fuzz";
int logLines = 0;

struct Entry {
    std::string name, type, txt;
    uint32_t port = 0;
    bool hasType = false;
    bool operator==(const Entry &o) const {
        return name == o.name && type == o.type && txt == o.txt && port == o.port;
    }
};

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// What strtoul(text, 0, 0) gives with a 32-bit unsigned long.
uint32_t modelPort(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;  // "0x" without a hex figure after it is the number 0
        if (i + 2 < text.size() && (text[i + 1] | 0x20) == 'x' && digitValue(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && digitValue(text[i]) < base; ++i) {
        value = value * base + digitValue(text[i]);
        if (value > UINT32_MAX) overflow = true, value = UINT32_MAX;
    }
    if (overflow) return UINT32_MAX;
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value))
                    : static_cast<uint32_t>(value);
}

// What the model expects: the accepted entries, newest first, and the number
// of log lines (one per dropped definition, one per TXT line left out of a
// definition, one per accepted entry whose type the core refuses, one for a
// file without "DESC").
struct Model {
    std::vector<Entry> list;
    int dropped = 0;
    int notes = 0;
    bool sawDesc = false;
};

// Whether the core takes the type as the server hands it over: "_" and 1-15
// bytes, then "_tcp" or "_udp" in either case, and nothing after.
bool coreTakesType(const std::string &type) {
    domainname wire = {};
    MakeDomainNameFromDNSNameString(&wire, type.c_str());
    const uint8_t *t = wire.c;
    if (t[0] < 2 || t[0] > 16 || t[1] != '_') return false;
    std::string proto(reinterpret_cast<const char *>(t + t[0] + 1), 6);
    for (char &c : proto) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return proto == std::string("\4_tcp\0", 6) || proto == std::string("\4_udp\0", 6);
}

void modelApply(Model &model, Entry *&current, std::vector<Entry> &pending,
                const std::string &key, const std::string &value) {
    std::vector<Entry> &list = model.list;
    auto finish = [&] {
        if (current && current->hasType && current->port >= 1 && current->port <= 65535) {
            list.insert(list.begin(), *current);
            if (!coreTakesType(current->type)) model.notes++;
        } else if (current)
            model.dropped++;
        pending.clear();
        current = nullptr;
    };
    if (key == "DESC") {
        model.sawDesc = true;
        finish();
        pending.push_back(Entry{value, "", "", 0, false});
        current = &pending.back();
    } else if (current && key == "TYPE") {
        current->type = value;
        current->hasType = true;
    } else if (current && key == "PORT") {
        current->port = modelPort(value);
    } else if (current && key == "TXT" && current->txt.size() + value.size() + 1 <= 255) {
        current->txt += static_cast<char>(value.size());
        current->txt += value;
    } else if (current && key == "TXT") {
        model.notes++;  // left out: the data would pass 255 bytes
    } else if (key.empty()) {
        finish();  // end of the file
    }
}

Model modelParse(const uint8_t *data, size_t size) {
    Model model;
    std::vector<Entry> pending;
    Entry *current = nullptr;
    size_t pos = 0;
    while (pos < size && data[pos] != 0) {
        size_t end = pos;
        while (end < size && data[end] != '\n' && data[end] != 0) ++end;
        if (end == size) break;  // a line counts only when its end is in the file
        std::string line(reinterpret_cast<const char *>(data + pos), end - pos);
        bool nul = data[end] == 0;
        size_t run = 0;
        while (run < line.size() && isalnum(static_cast<unsigned char>(line[run])) &&
               static_cast<unsigned char>(line[run]) < 0x80)
            ++run;
        bool keyShape = run >= 1 && run <= 31 && run < line.size() && line[run] == '=';
        bool keyLine = keyShape && line.size() - run - 1 <= 63;
        if (keyLine) {
            modelApply(model, current, pending, line.substr(0, run), line.substr(run + 1));
        } else {
            // A value over 63 bytes: a DESC ends the definition before it
            // and skips its own, a TXT is left out of its definition; both
            // are logged.
            std::string key = keyShape ? line.substr(0, run) : "";
            if (key == "DESC") {
                modelApply(model, current, pending, "", "");
                model.sawDesc = true;
                model.dropped++;
            } else if (key == "TXT" && current) {
                model.notes++;
            }
            if (nul) break;
        }
        pos = end + 1;
    }
    modelApply(model, current, pending, "", "");
    return model;
}

// An accepted entry is complete and its TXT data is a well-formed sequence of
// length-prefixed strings of at most 63 bytes, 255 bytes in all.
Entry checkEntry(const config_entry *entry) {
    require(entry->name && strlen(entry->name) <= 63);
    require(entry->type && strlen(entry->type) <= 63);
    require(entry->domain && strcmp(entry->domain, "local.") == 0);
    require(entry->port >= 1 && entry->port <= 65535);
    require(entry->registered == 0);
    require(entry->txtLength >= 0 && entry->txtLength <= 255);
    int32_t at = 0;
    while (at < entry->txtLength) {
        require(entry->txtData[at] <= 63);
        at += 1 + entry->txtData[at];
    }
    require(at == entry->txtLength);
    return Entry{entry->name, entry->type,
                 std::string(reinterpret_cast<const char *>(entry->txtData),
                             static_cast<size_t>(entry->txtLength)),
                 entry->port, true};
}

}  // namespace

// The logger: each line is formatted, so a sanitizer sees its arguments read,
// and must name the file.
int Globals_syslog(int, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    require(strstr(text, kPath) != nullptr);
    logLines++;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    logLines = 0;
    config_parse(data, size, kPath);
    std::vector<Entry> parsed;
    while (config_entry *entry = config_entry_list) {
        parsed.push_back(checkEntry(entry));
        config_entry_list = entry->next;
        free(entry->name);
        free(entry->type);
        free(entry);
    }
    Model model = modelParse(data, size);
    require(parsed == model.list);
    require(logLines == model.dropped + model.notes + (model.sawDesc ? 0 : 1));
    return 0;
}
