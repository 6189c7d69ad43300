/*
 * Connects the tests to the loader: hands it bytes, records what it logs, and turns the linked
 * list it builds into plain values. A test runs the loader first, then drains entries and log with
 * one call each. Both live in globals shared by the whole process, so whatever a test leaves
 * undrained turns up in the next one's results.
 */
#include "entries.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "config.h"

const char kParsedPath[] = "/var/run/veskmdnsd.d/parsed";

namespace {
std::vector<std::string> logLines;
}

// The loader runs on one thread, before any other exists: no lock.
int Globals_syslog(int level, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logLines.push_back(std::to_string(level) + " " + text);
    return 0;
}

std::vector<std::string> takeLog() {
    std::vector<std::string> lines;
    lines.swap(logLines);
    return lines;
}

void PrintTo(const Entry &entry, std::ostream *out) {
    *out << "{name " << testing::PrintToString(entry.name) << ", type "
         << testing::PrintToString(entry.type) << ", port " << entry.port << ", txt "
         << testing::PrintToString(entry.txt) << "}";
}

std::vector<Entry> takeEntries() {
    std::vector<Entry> entries;
    while (config_entry *entry = config_entry_list) {
        EXPECT_STREQ(entry->domain, "local.");
        EXPECT_EQ(entry->registered, 0);
        EXPECT_GE(entry->txtLength, 0);
        EXPECT_LE(entry->txtLength, 255);
        EXPECT_NE(entry->name, nullptr);
        EXPECT_NE(entry->type, nullptr);
        // The checks above do not stop this function, so a length out of range counts as 0 rather
        // than reading past txtData.
        int32_t txtLength = entry->txtLength < 0 || entry->txtLength > 255 ? 0 : entry->txtLength;
        entries.push_back({entry->name ? entry->name : "<null>",
                           entry->type ? entry->type : "<null>", entry->port,
                           std::string(reinterpret_cast<const char *>(entry->txtData),
                                       static_cast<size_t>(txtLength))});
        // Step on before freeing, as next lies inside the entry. The domain is a shared constant
        // and is not freed.
        config_entry_list = entry->next;
        free(entry->name);
        free(entry->type);
        free(entry);
    }
    return entries;
}

void parseBytes(const std::string &bytes) {
    size_t size = bytes.size();
    // malloc(0) may return null.
    uint8_t *exact = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(exact, bytes.data(), size);
    config_parse(exact, size, kParsedPath);
    free(exact);
}
