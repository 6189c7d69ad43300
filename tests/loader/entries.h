// Test helpers: the accepted entries as plain values.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct Entry {
    std::string name;
    std::string type;
    uint32_t port;
    std::string txt;  // txtData, txtLength bytes
    bool operator==(const Entry &) const = default;
};
void PrintTo(const Entry &entry, std::ostream *out);

// Checks the fixed fields of every entry in config_entry_list (domain,
// registered, the TXT length in range), moves the entries out head first and
// releases them, leaving the list empty.
std::vector<Entry> takeEntries();

// Parses the bytes from a heap block of exactly their size, so that a
// sanitizer build catches any read past the end. The file's path in the log
// lines is kParsedPath.
extern const char kParsedPath[];
void parseBytes(const std::string &bytes);

// The loader's log lines since the last call, each "<level> <text>"; the
// tests' stand-in for the logger records them instead of logging.
std::vector<std::string> takeLog();
