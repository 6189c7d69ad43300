// config_load against its real, fixed directory "/var/run/veskmdnsd.d/".
// The test process first moves into a private mount namespace of its own and
// mounts a fresh tmpfs over /run there, so the host's /run is never touched.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "entries.h"

using namespace std::string_literals;

namespace {

// Reached through the /var/run link, while some tests name the same place as /run/veskmdnsd.d.
// Both work only because enterPrivateRun has checked that the link leads to /run.
constexpr const char *kDir = "/var/run/veskmdnsd.d";
constexpr long kTmpfsMagic = 0x01021994;

// The smallest definition the parser accepts. It has no TXT line, so the matching entry has empty
// TXT data.
const std::string kA = "DESC=A\nTYPE=_a._tcp\nPORT=1\n";
const Entry kEntryA{"A", "_a._tcp", 1, ""};

// Empty when the private /run is in place, otherwise why it is not.
std::string sandboxProblem;

// A test sets these to cut a file right after the loader has learnt its
// size, as when the program that writes the file truncates it meanwhile. The
// loader's fstat comes here (the test program is linked with --wrap=fstat).
std::string shrinkPath;
off_t shrinkTo = -1;

}  // namespace

static void shrinkIfAsked() {
    if (shrinkTo >= 0 && truncate(shrinkPath.c_str(), shrinkTo) != 0) abort();
    shrinkTo = -1;
}

#if defined(_REDIR_TIME64) && _REDIR_TIME64
// 32-bit musl: the header maps fstat to this name.
extern "C" int __real___fstat_time64(int fd, struct stat *status);
extern "C" int __wrap___fstat_time64(int fd, struct stat *status) {
    int result = __real___fstat_time64(fd, status);
    shrinkIfAsked();
    return result;
}
#else
extern "C" int __real_fstat(int fd, struct stat *status);
extern "C" int __wrap_fstat(int fd, struct stat *status) {
    int result = __real_fstat(fd, status);
    shrinkIfAsked();
    return result;
}
#endif

namespace {

// Runs unshare, then makes the mounts private, then mounts the tmpfs, and stops at the first step
// that fails. The reason goes into sandboxProblem, which makes SetUp skip every test instead of
// letting it write to the host's /run.
void enterPrivateRun() {
    if (geteuid() != 0) {
        sandboxProblem = "needs root for a private mount namespace";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        sandboxProblem = "unshare(CLONE_NEWNS): "s + strerror(errno);
        return;
    }
    // Propagation has to be turned off first: a new mount namespace starts as a copy whose shared
    // mounts still pass events on, so the tmpfs would otherwise appear on the host as well.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        sandboxProblem = "mount: "s + strerror(errno);
        return;
    }
    // The fixed path must now lead into our tmpfs and nowhere else.
    struct statfs fs;
    // On a system where /var/run is a real directory, the mount over /run would not cover it and
    // the tests would change the host's files. Hence both the resolved path and the file system
    // type are compared.
    char resolved[PATH_MAX];
    if (!realpath("/var/run", resolved) || strcmp(resolved, "/run") != 0 ||
        statfs("/run", &fs) != 0 || fs.f_type != kTmpfsMagic) {
        sandboxProblem = "/var/run does not lead to the private tmpfs";
    }
}

// Callback for nftw. remove() takes files and empty directories alike, and a nonzero result ends
// the walk.
int removeOne(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// Root with CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH reads any file; clearing
// them from the effective set makes a mode 000 file unreadable for the test.
bool setDacCapabilities(bool on) {
    // A pid of 0 means the calling thread. Version 3 of the interface passes two 32-bit halves;
    // both capabilities have numbers below 32, so only data[0] changes.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Only the effective set is touched. The permitted set keeps both bits, which is what lets a
    // later call with true raise them again.
    data[0].effective = on ? data[0].effective | bits : data[0].effective & ~bits;
    return syscall(SYS_capset, &header, data) == 0;
}

// Each test starts without the definition directory and creates it with makeDir if it needs one.
// Entries and log lines left over are dropped afterwards, even when a test ended early.
class Load : public testing::Test {
protected:
    // Once for the suite, since the namespace belongs to the process and stays in place for all
    // its tests.
    static void SetUpTestSuite() { enterPrivateRun(); }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the deletion below never runs outside the private
        // /run.
        if (!sandboxProblem.empty()) GTEST_SKIP() << sandboxProblem;
        // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS
        // removes a link and not its target. If the directory does not exist the walk fails, which
        // is fine here.
        nftw(kDir, removeOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        unlink("/run/elsewhere");
    }
    void TearDown() override {
        takeEntries();
        takeLog();
    }

    static void makeDir() { ASSERT_EQ(mkdir(kDir, 0755), 0) << strerror(errno); }

    // The name may contain a slash if the subdirectory exists. A mode without write permission
    // still works for a new file, because the mode applies to later opens and not to this
    // descriptor. A failed ASSERT leaves only this helper, not the test that called it.
    static void writeFile(const std::string &name, const std::string &bytes,
                          mode_t mode = 0644) {
        std::string path = std::string(kDir) + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // Runs config_load and returns what it wrote to standard error.
    static std::string loadCapturingStderr() {
        // Replacing descriptor 2 itself catches output whichever way it is written. A memory file
        // is used because a pipe with no reader would block the loader once full.
        int capture = memfd_create("stderr", 0);
        int saved = dup(2);
        EXPECT_GE(capture, 0);
        dup2(capture, 2);
        config_load();
        // Restored before anything else, so that messages from the test itself reach the real
        // standard error.
        dup2(saved, 2);
        close(saved);
        std::string text;
        char buffer[512];
        ssize_t n;
        // The duplicates share one file offset, which the loader's writes have moved to the end.
        lseek(capture, 0, SEEK_SET);
        while ((n = read(capture, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        close(capture);
        return text;
    }
};

// A directory that gives no definition file at all is one line in the log,
// with the reason, and nothing on standard error.
TEST_F(Load, DirectoryThatGivesNothingIsLoggedOnce) {
    const std::string skipped = "6 Definition directory /var/run/veskmdnsd.d/ skipped: ";
    const struct {
        const char *what;
        std::function<void()> make;
        std::string line;
    } cases[] = {
        {"missing", [] {}, skipped + "cannot be opened (No such file or directory)"},
        {"a file in its place",
         [] {
             int fd = open(kDir, O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, kA.data(), kA.size()), static_cast<ssize_t>(kA.size()));
             close(fd);
         },
         skipped + "cannot be opened (Not a directory)"},
        // Nothing to say about the directory's own entries "." and "..".
        {"empty", [] { makeDir(); }, skipped + "empty"},
        {"unreadable", [] { ASSERT_EQ(mkdir(kDir, 0), 0); },
         skipped + "cannot be opened (Permission denied)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.make();
        bool unreadable = std::string(c.what) == "unreadable";
        if (unreadable && !setDacCapabilities(false))
            GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE: " << strerror(errno);
        EXPECT_EQ(loadCapturingStderr(), "");
        if (unreadable) {
            ASSERT_TRUE(setDacCapabilities(true));
        }
        EXPECT_TRUE(takeEntries().empty());
        EXPECT_EQ(takeLog(), std::vector<std::string>{c.line});
    }
}

// An empty file is reported in both places with different words: standard error says that mapping
// failed, the log gives the reason.
TEST_F(Load, EmptyFileCannotBeMapped) {
    makeDir();
    writeFile("empty", "");
    EXPECT_EQ(loadCapturingStderr(), "Could not map /var/run/veskmdnsd.d/empty\n");
    EXPECT_TRUE(takeEntries().empty());
    EXPECT_EQ(takeLog(), std::vector<std::string>{
                             "6 Definition file /var/run/veskmdnsd.d/empty skipped: empty"});
}

// A file that shrinks while it is read: what is still there is parsed, and
// an emptied file is an empty one. A cut at a page boundary inside a line
// would fault a reader of a mapping on the page past the new end.
TEST_F(Load, FileThatShrinksWhileReadGivesWhatRemains) {
    const std::string two = kA + "DESC=B\nTYPE=_b._tcp\nPORT=2\n";
    const off_t page = sysconf(_SC_PAGESIZE);
    const struct {
        off_t cut;
        std::vector<Entry> entries;
        std::string complaints;
    } cases[] = {
        {page, {{"B", "_b._tcp", 2, ""}, kEntryA}, ""},
        {static_cast<off_t>(kA.size() + 10), {kEntryA}, ""},
        {0, {}, "Could not map /var/run/veskmdnsd.d/shrinking\n"},
    };
    makeDir();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cut);
        writeFile("shrinking", two + std::string(3 * page, '#') + "\n");
        shrinkPath = std::string(kDir) + "/shrinking";
        shrinkTo = c.cut;
        EXPECT_EQ(loadCapturingStderr(), c.complaints);
        EXPECT_EQ(shrinkTo, -1) << "the file was not examined";
        EXPECT_EQ(takeEntries(), c.entries);
        takeLog();
    }
}

TEST_F(Load, OnlyRegularFilesAreRead) {
    makeDir();
    // A valid definition outside the directory, reached by a link and in a
    // subdirectory: both passed over. A FIFO is passed over without blocking.
    int fd = open("/run/elsewhere", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kA.data(), kA.size()), static_cast<ssize_t>(kA.size()));
    close(fd);
    ASSERT_EQ(symlink("/run/elsewhere", "/run/veskmdnsd.d/link"), 0);
    ASSERT_EQ(mkdir("/run/veskmdnsd.d/sub", 0755), 0);
    writeFile("sub/inner", kA);
    ASSERT_EQ(mkfifo("/run/veskmdnsd.d/fifo", 0644), 0);
    // A dot file is a definition file like any other.
    writeFile(".hidden", "DESC=H\nTYPE=_h._tcp\nPORT=7\n");

    EXPECT_EQ(loadCapturingStderr(), "");
    EXPECT_EQ(takeEntries(), (std::vector<Entry>{{"H", "_h._tcp", 7, ""}}));
    std::vector<std::string> log = takeLog();
    // The directory's listing order is not defined, so the lines are sorted before they are
    // compared.
    std::sort(log.begin(), log.end());
    const std::string skipped = "6 Definition file /var/run/veskmdnsd.d/";
    EXPECT_EQ(log, (std::vector<std::string>{
                       skipped + "fifo skipped: not a regular file but a FIFO",
                       skipped + "link skipped: not a regular file but a symbolic link",
                       skipped + "sub skipped: not a regular file but a directory"}));
}

// Unlike an empty file this one can be mapped, so standard error stays silent and the parser is
// what finds no definition.
TEST_F(Load, FileStartingWithNulGivesNothing) {
    makeDir();
    writeFile("nul", "\0"s + kA);
    EXPECT_EQ(loadCapturingStderr(), "");
    EXPECT_TRUE(takeEntries().empty());
    EXPECT_EQ(takeLog(), std::vector<std::string>{
                             "6 Definition file /var/run/veskmdnsd.d/nul skipped: no DESC line"});
}

TEST_F(Load, UnreadableFileIsReportedAndOthersAreRead) {
    makeDir();
    writeFile("locked", "DESC=L\nTYPE=_l._tcp\nPORT=9\n", 0000);
    writeFile("open", kA);
    if (!setDacCapabilities(false)) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE: " << strerror(errno);
    std::string complaints = loadCapturingStderr();
    // Raised again before the results are checked, so a failed check cannot leave later tests
    // without the capabilities.
    ASSERT_TRUE(setDacCapabilities(true));
    EXPECT_EQ(complaints, "Could not open /var/run/veskmdnsd.d/locked\n");
    EXPECT_EQ(takeEntries(), std::vector<Entry>{kEntryA});
    EXPECT_EQ(takeLog(), std::vector<std::string>{
                             "6 Definition file /var/run/veskmdnsd.d/locked skipped: cannot be "
                             "opened (Permission denied)"});
}

TEST_F(Load, SeveralFilesInListingOrderNewestFirst) {
    makeDir();
    const std::vector<std::string> names{"c", "a", "b", "zz", "m", "empty"};
    for (const std::string &name : names)
        writeFile(name, name == "empty" ? "" : "DESC=" + name + "\nTYPE=_x._tcp\nPORT=1\n");

    // The order in which the system lists the directory, as the loader sees it.
    std::vector<Entry> expected;
    DIR *dir = opendir(kDir);
    ASSERT_NE(dir, nullptr);
    while (const dirent *item = readdir(dir)) {
        std::string name = item->d_name;
        if (name == "." || name == ".." || name == "empty") continue;
        // Inserted at the front because the loader pushes each new entry at the head of its list:
        // files listed as c, a, b give b, a, c.
        expected.insert(expected.begin(), Entry{name, "_x._tcp", 1, ""});
    }
    closedir(dir);
    // Guards the expectation itself: five of the six files hold a definition.
    ASSERT_EQ(expected.size(), names.size() - 1);

    EXPECT_EQ(loadCapturingStderr(), "Could not map /var/run/veskmdnsd.d/empty\n");
    EXPECT_EQ(takeEntries(), expected);
}

TEST_F(Load, DefinitionDoesNotContinueIntoNextFile) {
    makeDir();
    // If parser state survived the end of a file, the PORT=1 that opens the second file would
    // complete A. Instead A is dropped, and that line is ignored because no DESC comes before it.
    writeFile("one", "DESC=A\nTYPE=_a._tcp\n");
    writeFile("two", "PORT=1\nDESC=B\nTYPE=_b._tcp\nPORT=2\n");
    EXPECT_EQ(loadCapturingStderr(), "");
    EXPECT_EQ(takeEntries(), (std::vector<Entry>{{"B", "_b._tcp", 2, ""}}));
}

TEST_F(Load, ThousandsOfFilesAndAHugeOne) {
    makeDir();
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i)
        writeFile("f" + std::to_string(i), "DESC=" + std::to_string(i) + "\nTYPE=_x._tcp\nPORT=1\n");
    // 64 MiB of comment lines with one definition at its very end.
    std::string huge;
    huge.reserve(64u << 20);
    // Exactly 1024 bytes with the # and the newline, so 65536 of them make 64 MiB.
    const std::string comment = "#" + std::string(1022, '-') + "\n";
    while (huge.size() < (64u << 20)) huge += comment;
    writeFile("huge", huge + "DESC=H\nTYPE=_h._tcp\nPORT=7\n");

    EXPECT_EQ(loadCapturingStderr(), "");
    std::vector<Entry> entries = takeEntries();
    // 3000 small files and the huge one. The count below then shows that the definition at the end
    // of the huge file was found, and only once.
    ASSERT_EQ(entries.size(), static_cast<size_t>(kFiles + 1));
    EXPECT_EQ(std::count(entries.begin(), entries.end(), Entry{"H", "_h._tcp", 7, ""}), 1);
}

TEST_F(Load, LongestFileNameFitsThePath) {
    makeDir();
    // 255 bytes is the longest name Linux file systems commonly allow; with the directory and a
    // slash the path has 276. The file with a short name must still be reported correctly next to
    // it, whichever of the two is listed first.
    std::string name(255, 'n');
    writeFile(name, kA);
    writeFile("empty", "");
    std::string complaints = loadCapturingStderr();
    EXPECT_EQ(complaints, "Could not map /var/run/veskmdnsd.d/empty\n");
    EXPECT_EQ(takeEntries(), std::vector<Entry>{kEntryA});
}

}  // namespace
