// Feeds arbitrary bytes to the definition parser as one file's contents and
// checks every entry that it accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// An accepted entry is complete and its TXT data is a well-formed sequence of
// length-prefixed strings of at most 63 bytes, 255 bytes in all.
void checkEntry(const config_entry *entry) {
    require(entry->name && strlen(entry->name) <= 63);
    require(entry->type && strlen(entry->type) <= 63);
    require(entry->domain && strcmp(entry->domain, "local.") == 0);
    require(entry->port != 0);
    require(entry->registered == 0);
    require(entry->txtLength >= 0 && entry->txtLength <= 255);
    int32_t at = 0;
    while (at < entry->txtLength) {
        require(entry->txtData[at] <= 63);
        at += 1 + entry->txtData[at];
    }
    require(at == entry->txtLength);
}

size_t countDescLines(const uint8_t *data, size_t size) {
    size_t count = 0;
    for (size_t i = 0; i + 5 <= size; ++i)
        if (memcmp(data + i, "DESC=", 5) == 0) ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    config_parse(data, size);
    size_t entries = 0;
    while (config_entry *entry = config_entry_list) {
        checkEntry(entry);
        ++entries;
        config_entry_list = entry->next;
        free(entry->name);
        free(entry->type);
        free(entry);
    }
    require(entries <= countDescLines(data, size));
    return 0;
}
