// The logger's stream form and Globals_trimPath. The system-log form is
// exercised against a real receiver by test_syslog.py.
#include "globals.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

namespace {

const char *const stamp = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

// Captures what the logger writes; logFile is read afresh per message.
class StreamLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        Globals_init();
        logFile = open_memstream(&buffer, &size);
        ASSERT_NE(logFile, nullptr);
    }
    void TearDown() override
    {
        fclose(logFile);
        logFile = nullptr;
        Globals_shutdown();
        free(buffer);
    }
    // Everything written so far, without flushing here: the logger flushes
    // after every line, so the memory stream is already up to date.
    std::string written() const { return std::string(buffer, size); }
    // The message part of the single line written, checked against the
    // line format.
    std::string onlyMessage(const char *label)
    {
        std::string all = written();
        std::smatch m;
        std::regex line(std::string("^") + stamp + " " + label + " ([^\n]*)\n$");
        if (!std::regex_match(all, m, line)) {
            ADD_FAILURE() << "not one line with label \"" << label << "\": " << all;
            return {};
        }
        return m[1];
    }

    char *buffer = nullptr;
    size_t size = 0;
};

TEST_F(StreamLog, LabelsByLevel)
{
    struct {
        int level;
        const char *label;
    } cases[] = {
        {LOG_EMERG, "LOG_       "}, {LOG_CRIT, "LOG_       "}, {LOG_ERR, "LOG_ERR    "},
        {LOG_WARNING, "LOG_WARNING"}, {LOG_NOTICE, "LOG_       "}, {LOG_INFO, "LOG_INFO   "},
        {LOG_DEBUG, "LOG_DEBUG  "}, {8, "LOG_       "}, {-1, "LOG_       "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        fseeko(logFile, 0, SEEK_SET);
        size = 0;
        EXPECT_EQ(Globals_syslog(c.level, "level %d: %s", c.level, "text"), 0);
        EXPECT_EQ(onlyMessage(c.label), "level " + std::to_string(c.level) + ": text");
    }
}

TEST_F(StreamLog, ShutdownLineHasFourSpacesAfterLabel)
{
    Globals_syslog(LOG_INFO, ">>> Shutdown <<<");
    EXPECT_TRUE(std::regex_match(written(), std::regex(std::string(stamp) +
                                                       " LOG_INFO    >>> Shutdown <<<\n")))
        << written();
}

TEST_F(StreamLog, NarrowMessageFillsBufferExactly)
{
    std::string fill(4095, 'a');
    Globals_syslog(LOG_INFO, "%s", fill.c_str());
    EXPECT_EQ(onlyMessage("LOG_INFO   "), fill);
}

TEST_F(StreamLog, OverlongNarrowMessageIsCut)
{
    std::string text(5000, 'b');
    Globals_syslog(LOG_ERR, "%s!", text.c_str());
    EXPECT_EQ(onlyMessage("LOG_ERR    "), std::string(4095, 'b'));
}

TEST_F(StreamLog, ArgumentHoldingPercentSIsNarrow)
{
    // Only the format decides the form: a narrow "%s" given "%S" text.
    Globals_syslog(LOG_WARNING, "[%s]", "a%Sb");
    EXPECT_EQ(onlyMessage("LOG_WARNING"), "[a%Sb]");
}

TEST_F(StreamLog, WideForm)
{
    struct {
        const char *format;
        const wchar_t *arg;
        const char *expected;
    } cases[] = {
        {"name %S port %d", L"Printer", "name Printer port 631"},
        // A doubled percent before S also selects the wide form.
        {"100%%S, %d", nullptr, "100%S, 631"},
        // Bytes outside ASCII in the format are not decoded.
        {"caf\xc3\xa9 %S %d", L"x", "caf?? x 631"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        fseeko(logFile, 0, SEEK_SET);
        size = 0;
        if (c.arg != nullptr)
            Globals_syslog(LOG_DEBUG, c.format, c.arg, 631);
        else
            Globals_syslog(LOG_DEBUG, c.format, 631);
        EXPECT_EQ(onlyMessage("LOG_DEBUG  "), c.expected);
    }
}

TEST_F(StreamLog, WideMessageCutAt511)
{
    std::wstring text(600, L'w');
    Globals_syslog(LOG_INFO, "%S", text.c_str());
    EXPECT_EQ(onlyMessage("LOG_INFO   "), std::string(511, 'w'));
}

TEST_F(StreamLog, LongWideFormatCutBeforeUnfinishedConversion)
{
    // 508 plain bytes, then a conversion that would end past 511: the format
    // is cut before it, so its argument is never read.
    std::string format(508, 'f');
    format += "%-5S tail %S";
    Globals_syslog(LOG_INFO, format.c_str(), L"first", L"second");
    EXPECT_EQ(onlyMessage("LOG_INFO   "), std::string(508, 'f'));

    fseeko(logFile, 0, SEEK_SET);
    size = 0;
    std::string fits(505, 'g');
    fits += "%S ok more";
    Globals_syslog(LOG_INFO, fits.c_str(), L"AB");
    // 505 + "%S" + " ok " is 511 format bytes: what follows is cut.
    EXPECT_EQ(onlyMessage("LOG_INFO   "), std::string(505, 'g') + "AB ok ");
}

TEST_F(StreamLog, LinesOfSeveralMessages)
{
    Globals_syslog(LOG_INFO, "one");
    Globals_syslog(LOG_ERR, "two %d", 2);
    std::regex twoLines(std::string(stamp) + " LOG_INFO    one\n" + stamp + " LOG_ERR     two 2\n");
    EXPECT_TRUE(std::regex_match(written(), twoLines)) << written();
}

TEST(TrimPath, Table)
{
    EXPECT_EQ(Globals_trimPath(nullptr), nullptr);
    const char *bare = "veskmdnsd";
    EXPECT_EQ(Globals_trimPath(bare), bare);
    struct {
        const char *path;
        size_t offset;
    } cases[] = {
        {"/usr/sbin/veskmdnsd", 10}, {"./veskmdnsd", 2}, {"a/b", 2},
        {"/usr/sbin/", 10}, {"/", 1}, {"", 0}, {"//x", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Globals_trimPath(c.path), c.path + c.offset);
    }
}

} // namespace

namespace {

// A stream whose writes call back into the logger, as a fault handler would
// when a signal arrives while this thread is inside the logger.
int reentryResult = 1;
ssize_t reenteringWrite(void *, const char *, size_t size)
{
    reentryResult = Globals_syslogFromSignal(LOG_ERR, "from inside");
    return static_cast<ssize_t>(size);
}

TEST(FatalSignalLogging, SkipsLineWhenThisThreadHoldsTheLock)
{
    Globals_init();
    cookie_io_functions_t io = {nullptr, reenteringWrite, nullptr, nullptr};
    logFile = fopencookie(nullptr, "w", io);
    ASSERT_NE(logFile, nullptr);
    reentryResult = 1;
    Globals_syslog(LOG_INFO, "outer");
    EXPECT_EQ(reentryResult, -1);
    fclose(logFile);

    // Once the lock is free the same call logs.
    char *buffer = nullptr;
    size_t size = 0;
    logFile = open_memstream(&buffer, &size);
    EXPECT_EQ(Globals_syslogFromSignal(LOG_ERR, "caught %d", 11), 0);
    EXPECT_NE(std::string(buffer, size).find("LOG_ERR     caught 11\n"), std::string::npos);
    fclose(logFile);
    logFile = nullptr;
    free(buffer);
    Globals_shutdown();
}

} // namespace

namespace {

// A stream whose write blocks until released: another thread stays inside
// the logger, holding its lock, for as long as the test wants.
std::atomic<bool> writerInside{false};
std::atomic<bool> releaseWriter{false};
ssize_t blockingWrite(void *, const char *, size_t size)
{
    writerInside = true;
    while (!releaseWriter)
        usleep(1000);
    return static_cast<ssize_t>(size);
}

// Runs Globals_syslogFromSignal while another thread holds the lock for
// holdMs milliseconds, or (holdMs < 0) until the call has returned.
int logWhileOtherThreadHolds(int holdMs)
{
    Globals_init();
    cookie_io_functions_t io = {nullptr, blockingWrite, nullptr, nullptr};
    logFile = fopencookie(nullptr, "w", io);
    writerInside = false;
    releaseWriter = false;
    std::thread holder([] { Globals_syslog(LOG_INFO, "held"); });
    while (!writerInside)
        usleep(1000);
    std::thread releaser([holdMs] {
        if (holdMs >= 0) {
            usleep(holdMs * 1000);
            releaseWriter = true;
        }
    });
    int result = Globals_syslogFromSignal(LOG_ERR, "caught");
    releaseWriter = true;
    releaser.join();
    holder.join();
    fclose(logFile);
    logFile = nullptr;
    Globals_shutdown();
    return result;
}

TEST(FatalSignalLogging, WaitsBrieflyForAnotherThread)
{
    EXPECT_EQ(logWhileOtherThreadHolds(100), 0);
}

TEST(FatalSignalLogging, GivesUpWhenAnotherThreadNeverLetsGo)
{
    EXPECT_EQ(logWhileOtherThreadHolds(-1), -1);
}

} // namespace
