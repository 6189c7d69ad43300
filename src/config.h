// Service definitions: the drop-in directory, the definition file parser and
// the list of service entries that the server registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "globals.h"
#include "mdnsembed.h"

// One service definition. The core's record set comes first, so an entry's
// address is the address of its ServiceRecordSet: the core hands that address
// back to the status callback, which uses it as the entry.
struct config_entry {
    ServiceRecordSet serviceRecord;  // the core's storage for this registration
    uint8_t registered;              // 1 once the core reported success
    config_entry *next;              // entry linked before this one, or null
    char *name;                      // owned copy of the DESC value
    char *type;                      // owned copy of the latest TYPE value
    const char *domain;              // always the constant "local."
    uint32_t port;                   // PORT value, all 32 bits as converted
    int32_t txtLength;               // bytes of TXT data in txtData, 0 to 255
    uint8_t txtData[256];            // length-prefixed TXT strings
};
static_assert(offsetof(config_entry, serviceRecord) == 0,
              "the status callback takes a ServiceRecordSet address as the entry");

// Accepted entries, newest first. Built once by config_load, then only read.
VESK_EXPORT config_entry *config_entry_list;

// Reads every regular file of "/var/run/veskmdnsd.d/" and pushes the complete
// definitions onto config_entry_list. A file that cannot be read goes to
// standard error as before; every entry passed over and every definition
// dropped is also logged, at LOG_INFO, with the reason. The result carries no
// information.
VESK_EXPORT int config_load(void);

// Parses the bytes of one definition file in place and pushes its complete
// definitions onto config_entry_list. Never reads outside [data, data + size).
// Each definition dropped, and a file without any "DESC" line, is logged at
// LOG_INFO with its path.
void config_parse(const uint8_t *data, size_t size, const char *path);
