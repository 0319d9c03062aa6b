// The viewer as a process: every file it writes (--snapshot, --record), onto
// every kind of target, checked for its exit status, its message and what is
// on disk afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using qzn::test::ProcessResult;
using qzn::test::ReadWhole;
using qzn::test::RunProcess;
using qzn::test::TempDir;

// Runs the viewer as a child process on a simulated 320x240 signal and judges it by exit status,
// error text and the files it leaves. The first test crosses both outputs with a table of targets:
// each row prepares its path, the viewer writes to it, and the row's own check looks at the
// result. The second test passes bare names, to see which format a name selects and which names
// are refused. Both finish each run by looking for leftovers in the temporary folder.
void WriteFile(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // caller changes permissions or starts the viewer.
    std::ofstream(path, std::ios::binary) << text;
}

// Input shorter than the magic compares unequal, so an empty or cut-off file fails; an empty magic
// matches anything.
bool StartsWith(const std::string& bytes, const std::string& magic) {
    return bytes.compare(0, magic.size(), magic) == 0;
}

// Neither magic contains a zero byte, so building the string from a literal keeps all four bytes.
const std::string PNG_MAGIC = "\x89PNG";
const std::string MKV_MAGIC = "\x1a\x45\xdf\xa3";

TEST(ViewerFiles, EveryOutputIsWrittenAsCpWritesAFile) {
    // One folder serves all rows of both outputs. The file names carry the extension, so old.png
    // and old.mkv do not collide and create_symlink never meets an existing link.
    TempDir dir;
    const fs::path d = dir.Path();
    // Root may write to a read-only file, so that row would not fail as expected and is skipped.
    const bool root = geteuid() == 0;
    struct Output {
        const char* option;
        const char* extension;
        std::string magic;
        std::vector<std::string> extra;
    };
    const Output outputs[] = {{"--snapshot", ".png", PNG_MAGIC, {}},
                              {"--record", ".mkv", MKV_MAGIC, {"--seconds", "1"}}};
    struct Target {
        const char* name;
        std::function<std::string(const std::string& extension)> setUp;  // "" skips the row
        int status;  // -1: a failure of any kind
        // Searched for within the error output; an empty text is found in any output, so those
        // rows check no message.
        const char* err;
        // What the path (or, through a link, its target) holds afterwards.
        std::function<void(const Output&, const std::string& path, const ProcessResult&)> check;
    };
    auto holds = [](const Output& o, const fs::path& p) {
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_TRUE(StartsWith(ReadWhole(p), o.magic)) << p;
    };
    const Target targets[] = {
        {"new", [&](const std::string& e) { return (d / ("new" + e)).string(); }, 0, "",
         [&](const Output& o, const std::string& p, const ProcessResult&) { holds(o, p); }},
        {"regular keeps its mode",
         [&](const std::string& e) {
             WriteFile(d / ("old" + e), "old");
             // Differs from the 0644 a new file gets under the common umask 022, so making a new
             // file in place of the old one would show.
             fs::permissions(d / ("old" + e), fs::perms(0640));
             return (d / ("old" + e)).string();
         },
         0, "",
         [&](const Output& o, const std::string& p, const ProcessResult&) {
             holds(o, p);
             EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0640));
         }},
        {"read-only",
         [&](const std::string& e) {
             if (root) return std::string();
             WriteFile(d / ("ro" + e), "old");
             fs::permissions(d / ("ro" + e), fs::perms(0444));
             return (d / ("ro" + e)).string();
         },
         -1, "Permission denied",
         [&](const Output&, const std::string& p, const ProcessResult&) {
             EXPECT_EQ(ReadWhole(p), "old");
         }},
        {"symlink is followed",
         [&](const std::string& e) {
             WriteFile(d / ("target" + e), "old");
             // The link holds a bare name, which the system resolves from the link's own folder,
             // not from the working directory.
             fs::create_symlink("target" + e, d / ("link" + e));
             return (d / ("link" + e)).string();
         },
         0, "",
         [&](const Output& o, const std::string& p, const ProcessResult&) {
             // symlink_status looks at the link itself; status would follow it and report the
             // regular file behind it.
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
             // read_symlink returns the bare name, so the folder must be put back in front before
             // the file can be opened.
             holds(o, fs::path(p).parent_path() / fs::read_symlink(p));
         }},
        {"dangling symlink makes what it names",
         [&](const std::string& e) {
             // Nothing called "made" exists yet: the viewer has to create it through the link and
             // leave the link in place.
             fs::create_symlink("made" + e, d / ("dangling" + e));
             return (d / ("dangling" + e)).string();
         },
         0, "",
         [&](const Output& o, const std::string& p, const ProcessResult&) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
             holds(o, fs::path(p).parent_path() / fs::read_symlink(p));
         }},
        {"character device is written through",
         [&](const std::string&) { return std::string("/dev/null"); }, 0, "",
         [&](const Output&, const std::string& p, const ProcessResult&) {
             // Still a device afterwards: renaming a finished file over the path would have turned
             // it into a regular file.
             EXPECT_TRUE(fs::is_character_file(p));
         }},
        {"FIFO nobody reads",
         [&](const std::string& e) {
             // A plain open for writing waits until a FIFO has a reader. None comes here, so the
             // viewer has to report an error instead of waiting.
             mkfifo((d / ("fifo" + e)).c_str(), 0600);
             return (d / ("fifo" + e)).string();
         },
         -1, "nothing is reading from this FIFO",
         [&](const Output&, const std::string& p, const ProcessResult&) {
             EXPECT_TRUE(fs::is_fifo(p));
         }},
        {"directory", [&](const std::string&) { return d.string(); }, -1, "Is a directory",
         [&](const Output&, const std::string& p, const ProcessResult&) {
             EXPECT_TRUE(fs::is_directory(p));
         }},
        {"missing folder",
         [&](const std::string& e) { return (d / "missing" / ("x" + e)).string(); }, -1,
         "cannot create a file in",
         [&](const Output&, const std::string&, const ProcessResult&) {
             EXPECT_FALSE(fs::exists(d / "missing"));
         }},
        {"full", [&](const std::string&) { return std::string("/dev/full"); }, 1,
         "No space left on device",
         [&](const Output&, const std::string& p, const ProcessResult&) {
             EXPECT_TRUE(fs::is_character_file(p)) << "a device is never replaced";
         }},
    };
    for (const Output& o : outputs) {
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(o.option) + ", " + t.name);
            // Called just before the run, so each target is made fresh for its output.
            const std::string path = t.setUp(o.extension);
            if (path.empty()) continue;
            std::vector<std::string> argv = {QZN_VIEWER, o.option, path};
            argv.insert(argv.end(), o.extra.begin(), o.extra.end());
            // The last argument is the folder the child runs in; the next test relies on it for
            // its relative names.
            const ProcessResult run =
                RunProcess(argv, {{"QZN_SIMULATE", "1"}, {"QZN_SIM_SIGNAL", "320x240p30"}}, d);
            if (t.status >= 0) {
                EXPECT_EQ(run.status, t.status) << run.out << run.err;
            } else {
                EXPECT_NE(run.status, 0) << run.out << run.err;
            }
            EXPECT_NE(run.err.find(t.err), std::string::npos) << run.err;
            t.check(o, path, run);
            // Nothing half-written is left beside the target.
            for (const auto& entry : fs::directory_iterator(d))
                EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        }
    }
}

// A name the program cannot serve is refused up front with what it offers;
// "-" is standard output for a snapshot and refused for a recording.
TEST(ViewerFiles, FormatsComeFromTheNameOrAreRefused) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
        const char* file;   // made in the folder, "" for none
        std::string magic;  // what the file (or standard output) begins with
    };
    // A name without an extension is accepted and used as it stands: "x" becomes a PNG for a
    // snapshot and an MKV for a recording, with nothing appended. Refusals exit with 64 and name
    // what can be used instead.
    const Case cases[] = {
        {{"--snapshot", "x.jpg"}, 64, "use .png", "", ""},
        {{"--snapshot", "x"}, 0, "", "x", PNG_MAGIC},
        {{"--snapshot", "-"}, 0, "saved to standard output", "", PNG_MAGIC},
        {{"--record", "x.avi", "--seconds", "1"}, 64, ".mkv or .mp4", "", ""},
        {{"--record", "-", "--seconds", "1"}, 64, "standard output", "", ""},
        {{"--record", "x", "--seconds", "1"}, 0, "", "x", MKV_MAGIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> argv = {QZN_VIEWER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult run =
            RunProcess(argv, {{"QZN_SIMULATE", "1"}, {"QZN_SIM_SIGNAL", "320x240p30"}}, dir.Path());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        if (*c.file) {
            EXPECT_TRUE(StartsWith(ReadWhole(dir.Path() / c.file), c.magic));
            // Removed so that the emptiness check below covers every row, including those that
            // wrote a file.
            fs::remove(dir.Path() / c.file);
        } else if (!c.magic.empty()) {
            // The image has to start at the first byte of standard output, so the "saved" message
            // may only go to the error output.
            EXPECT_TRUE(StartsWith(run.out, c.magic));
        }
        // With an error code is_empty returns false on failure instead of throwing, so an
        // unreadable folder fails the check and the remaining rows still run.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(dir.Path(), ec)) << "nothing else is left";
    }
}

}  // namespace
