// The portable helpers, on the platform the build is for (Linux here, Windows
// through Wine in the windows preset).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include "portable/Console.h"
#include "portable/Files.h"
#include "portable/StopEvents.h"

namespace fs = std::filesystem;

namespace qzn::portable {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PortableFiles, TemporaryFilesAreNewEmptyAndDistinct) {
    std::set<std::string> made;
    for (int i = 0; i < 3; ++i) {
        const std::string path = CreateTemporaryFile("qzn-portable-", ".bit");
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_EQ(fs::file_size(path), 0u);
        EXPECT_EQ(fs::path(path).extension(), ".bit");
        EXPECT_EQ(fs::path(path).filename().string().rfind("qzn-portable-", 0), 0u) << path;
        made.insert(path);
    }
    EXPECT_EQ(made.size(), 3u);
    for (const std::string& path : made) fs::remove(path);
}

// Text mode on Windows would turn each 0x0a into 0x0d 0x0a; a read-back file
// must hold the device's bytes as they came.
TEST(PortableFiles, WrittenBytesArriveUnchangedAndRenameReplaces) {
    const fs::path dir = fs::temp_directory_path() / ("qzn-portable-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string part = (dir / "read.part").string();
    const std::string target = (dir / "read.bit").string();
    { std::ofstream(target, std::ios::binary) << "old contents, longer than the new"; }

    const int fd = OpenCloseOnExec(part, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0);
    const std::string bytes("\x0a\x0d\x00\x1a\xff\x0a", 6);
    ASSERT_EQ(::write(fd, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
    EXPECT_TRUE(FinishFile(fd, 0644));
    ::close(fd);
    // O_EXCL still refuses a file that is there.
    EXPECT_LT(OpenCloseOnExec(part, O_WRONLY | O_CREAT | O_EXCL), 0);

    ASSERT_TRUE(RenameOver(part, target));
    EXPECT_EQ(ReadAll(target), bytes);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(RenameOver(part, target));  // nothing left to rename
    EXPECT_FALSE(IsStandardOutput(target));
    fs::remove_all(dir);
}

// The folder a new file goes in, named in an error when none can be made there.
TEST(PortableFiles, FolderOfTakesThePlatformsSeparators) {
    struct Case {
        const char* path;
        const char* folder;
    };
    const Case cases[] = {
        {"x.bit", "."},
        {"/x.bit", "/"},
        {"a/b/x.bit", "a/b"},
#ifdef _WIN32
        {"Z:\\no\\such\\x.bit", "Z:\\no\\such"},
        {"Z:\\x.bit", "Z:\\"},
        {"Z:x.bit", "Z:"},
        {"a/b\\x.bit", "a/b"},
#else
        {"a\\b", "."},  // a backslash is part of a POSIX name
#endif
    };
    for (const Case& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

TEST(PortableConsole, ProgramPathNamesThisTestProgram) {
    const fs::path path = ProgramPath("fallback");
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_NE(path.filename().string().find("portable_tests"), std::string::npos) << path;
}

// Waits for the callback without a timed assertion: the test's own timeout
// ends a run where it never comes.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StopEvent> events;

    void Add(StopEvent event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    std::vector<StopEvent> WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return events.size() >= count; });
        return events;
    }
};

#ifdef _WIN32
// Ctrl+C and Ctrl+Break weigh as SIGINT does. Closing the window cannot be
// sent to oneself.
TEST(PortableStopEvents, ConsoleInterruptsArriveAsInterrupts) {
    if (!IsTerminal(0) && !IsTerminal(2)) GTEST_SKIP() << "no console to send control events in";
    Received received;
    {
        StopEventWatcher watcher([&](StopEvent event) { received.Add(event); });
        ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
        EXPECT_EQ(received.WaitFor(1), std::vector<StopEvent>{StopEvent::Interrupt});
    }
}
#else
TEST(PortableStopEvents, SignalsArriveOnTheWatchersThread) {
    PrepareStopEvents();
    Received received;
    {
        StopEventWatcher watcher([&](StopEvent event) { received.Add(event); });
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_EQ(received.WaitFor(1).size(), 1u);
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_EQ(received.WaitFor(2).size(), 2u);
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        EXPECT_EQ(received.WaitFor(3),
                  (std::vector<StopEvent>{StopEvent::Interrupt, StopEvent::HangUp,
                                          StopEvent::Interrupt}));
    }
    // A broken pipe no longer ends the program.
    EXPECT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);
}
#endif

}  // namespace
}  // namespace qzn::portable
