// The three programs run as processes: what they answer without a display,
// what a program that needs one says without it, malformed QZN_SIM_* values,
// and the manual pages checked against --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "ProcessRunner.h"
#include "SuiteVersion.h"

namespace qzn::test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct Program {
    const char* name;
    const char* path;
};
const Program PROGRAMS[] = {
    {"configurator", QZN_CONFIGURATOR},
    {"viewer", QZN_VIEWER},
    {"qznctl", QZN_QZNCTL},
};

const char* PathOf(const std::string& name) {
    for (const Program& p : PROGRAMS) {
        if (name == p.name) return p.path;
    }
    return "";
}

// No display of any kind, and no simulated device unless a case sets one.
Env NoDisplay(Env extra = {}) {
    Env env = {{"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt},
               {"QT_QPA_PLATFORM", std::nullopt}, {"QZN_SIMULATE", std::nullopt},
               {"QZN_SIM_SIGNAL", std::nullopt},  {"QZN_SIM_SCRIPT", std::nullopt},
               {"QZN_SIM_FAULT", std::nullopt},   {"QZN_SIM_EXCHANGE_MS", std::nullopt},
               {"QZN_SIM_FLASH", std::nullopt},   {"QZN_SIM_TRACE", std::nullopt}};
    for (auto& [name, value] : extra) env[name] = value;
    return env;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const Env& env) {
    static TempDir dir;
    std::vector<std::string> argv{PathOf(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env, dir.Path());
}

// The last line of a text: the program's own message comes after what Qt
// may have printed before it.
std::string LastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string Joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += " " + a;
    return text;
}

TEST(Programs, HelpAndVersionNeedNoDisplay) {
    for (const Program& p : PROGRAMS) {
        const std::string name = p.name;
        const std::string version = name + " (qzn-kvt742q) " QZN_SUITE_VERSION "\n";
        struct Case {
            std::vector<std::string> args;
            std::string outStart;
        } cases[] = {
            {{"--help"}, "Usage: " + name},
            {{"-h"}, "Usage: " + name},
            {{"--version"}, version},
        };
        for (const Case& c : cases) {
            const ProcessResult r = RunProgram(name, c.args, NoDisplay());
            EXPECT_EQ(r.status, 0) << name << Joined(c.args) << ": " << r.err;
            EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << name << Joined(c.args) << ": " << r.out;
            EXPECT_EQ(r.err, "") << name << Joined(c.args);
        }
        EXPECT_EQ(RunProgram(name, {"--version"}, NoDisplay()).out, version) << "one line";
    }
}

// A program that needs a display says so, with status 1, instead of aborting.
TEST(Programs, WithoutADisplayTheyTellWhatIsMissing) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        Env env;
        int status;
        const char* err;  // the start of the last line of standard error
    } cases[] = {
        {"configurator", {}, {}, 1, "configurator: no display: DISPLAY and WAYLAND_DISPLAY"},
        {"viewer", {}, {}, 1, "viewer: no display: DISPLAY and WAYLAND_DISPLAY"},
        // The value of -d is a device name, never an option.
        {"viewer", {"-d", "--help"}, {}, 1, "viewer: no display"},
        {"viewer", {"--device", "--version"}, {}, 1, "viewer: no display"},
        // A display that does not answer: Qt's failure, told as ours.
        {"configurator",
         {},
         {{"DISPLAY", ":4711"}},
         1,
         "configurator: cannot open a display (DISPLAY=:4711)"},
        {"viewer", {}, {{"DISPLAY", ":4711"}}, 1, "viewer: cannot open a display (DISPLAY=:4711)"},
        // The command-line tool needs none, nor do the viewer's window-less runs.
        {"qznctl", {"list"}, {{"QZN_SIMULATE", "app"}}, 0, ""},
        {"viewer",
         {"--snapshot", "/dev/null/bars.png"},
         {{"QZN_SIMULATE", "1"}},
         1,
         "viewer: cannot write /dev/null/bars.png"},
        {"viewer", {"--record", "/tmp/x.mkv"}, {}, 64, "viewer: --record needs --seconds N"},
        {"viewer",
         {"--record", "/tmp/x.mkv", "--seconds", "1", "--crf", "99"},
         {},
         64,
         "viewer: --crf: 0 to 51, not \"99\""},
        {"viewer",
         {"--record", "/tmp/x.mkv", "--seconds", "1", "--split", "2x"},
         {},
         64,
         "viewer: --split: a size such as 2G or 500M, or a length such as 30m or 90s, not \"2x\""},
        {"viewer",
         {"--record", "/tmp/x.mkv", "--seconds", "1", "--resume-within", "soon"},
         {},
         64,
         "viewer: --resume-within: seconds from 0 to 3600, not \"soon\""},
        {"viewer",
         {"--snapshot", "/tmp/x.png", "extra"},
         {},
         64,
         "viewer: unknown argument \"extra\" with --snapshot or --record"},
        {"viewer",
         {"-d", "nothing", "--snapshot", "/tmp/x.png"},
         {},
         10,
         "viewer: no device \"nothing\""},
        // Qt's options are taken by Qt; anything else is a usage error.
        {"configurator",
         {"--bogus"},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         64,
         "configurator: unknown argument \"--bogus\""},
        // One FILE (the firmware image) is taken; a second is not.
        {"configurator",
         {"Update.img", "extra"},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         64,
         "configurator: unknown argument \"extra\""},
        {"viewer",
         {"--bogus"},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         64,
         "viewer: Unknown option 'bogus' (see viewer --help)"},
        {"viewer",
         {"extra"},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         64,
         "viewer: unknown argument \"extra\""},
    };
    for (const Case& c : cases) {
        const ProcessResult r = RunProgram(c.program, c.args, NoDisplay(c.env));
        const std::string row = std::string(c.program) + Joined(c.args);
        EXPECT_EQ(r.status, c.status) << row << ": " << r.err;
        if (*c.err != '\0') {
            EXPECT_EQ(LastLine(r.err).rfind(c.err, 0), 0u) << row << ": " << r.err;
            EXPECT_EQ(r.out, "") << row;
        }
    }
}

// A usage error is one line that names what is wrong and points to --help,
// told before a missing display, never the whole help text.
TEST(Programs, AUsageErrorIsOneLineNamingTheOption) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        Env env;
        const char* named;  // what the line must name
    } cases[] = {
        {"qznctl", {"frobnicate"}, {}, "\"frobnicate\""},
        {"qznctl", {"--bogus", "list"}, {}, "--bogus"},
        {"qznctl", {"status", "extra"}, {}, "\"extra\""},
        {"qznctl", {"-d"}, {}, "-d"},
        {"viewer", {"--bogus"}, {}, "'bogus'"},
        {"viewer", {"extra"}, {}, "\"extra\""},
        {"viewer", {"--seconds", "1"}, {}, "--seconds goes with --record"},
        {"viewer", {"--crf", "20"}, {{"QT_QPA_PLATFORM", "offscreen"}}, "--crf goes with --record"},
        {"viewer", {"--split", "2G"}, {}, "--split goes with --record"},
        {"viewer", {"--record", "x.mkv", "--seconds", "1", "--split", "2 G"}, {}, "\"2 G\""},
        {"configurator", {"--bogus"}, {}, "\"--bogus\""},
        {"configurator", {"Update.img", "extra"}, {}, "\"extra\""},
    };
    for (const Case& c : cases) {
        const ProcessResult r = RunProgram(c.program, c.args, NoDisplay(c.env));
        const std::string row = std::string(c.program) + Joined(c.args);
        EXPECT_EQ(r.status, 64) << row << ": " << r.err;
        EXPECT_EQ(r.out, "") << row;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << row << ": " << r.err;
        EXPECT_EQ(r.err.rfind(std::string(c.program) + ": ", 0), 0u) << row << ": " << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << row << ": " << r.err;
        EXPECT_NE(r.err.find("(see " + std::string(c.program) + " --help)"), std::string::npos)
            << row << ": " << r.err;
    }
}

// Each program stops on a QZN_SIM_* value it cannot read, naming the variable,
// before it needs a display or a device.
TEST(Programs, MalformedSimulatorValuesStopThem) {
    struct Case {
        const char* program;
        Env env;
        int status;
        const char* err;  // the start of standard error
    } cases[] = {
        {"qznctl",
         {{"QZN_SIMULATE", "bogus"}},
         64,
         "qznctl: QZN_SIMULATE: unknown device \"bogus\""},
        {"qznctl",
         {{"QZN_SIMULATE", "app"}, {"QZN_SIM_EXCHANGE_MS", "fast"}},
         64,
         "qznctl: QZN_SIM_EXCHANGE_MS: \"fast\""},
        {"qznctl",
         {{"QZN_SIMULATE", "app"}, {"QZN_SIM_FAULT", "fail:nowhere"}},
         64,
         "qznctl: QZN_SIM_FAULT: cannot read the fault \"fail:nowhere\""},
        {"configurator", {{"QZN_SIMULATE", "app,bogus"}}, 1, "configurator: QZN_SIMULATE: "},
        {"configurator",
         {{"QZN_SIMULATE", "app"}, {"QZN_SIM_FAULT", "x:y"}},
         1,
         "configurator: QZN_SIM_FAULT: "},
        {"viewer",
         {{"QZN_SIMULATE", "1"}, {"QZN_SIM_SIGNAL", "bogus"}},
         1,
         "viewer: QZN_SIM_SIGNAL: cannot read \"bogus\""},
        {"viewer",
         {{"QZN_SIMULATE", "1"}, {"QZN_SIM_SIGNAL", "1920x1080p60@96"}},
         1,
         "viewer: QZN_SIM_SIGNAL: "},
        {"viewer",
         {{"QZN_SIMULATE", "1"}, {"QZN_SIM_SCRIPT", "5000:unplug;9000:sideways"}},
         1,
         "viewer: QZN_SIM_SCRIPT: cannot read the step \"9000:sideways\""},
        {"viewer",
         {{"QZN_SIMULATE", "1"}, {"QZN_SIM_SCRIPT", "soon:plug"}},
         1,
         "viewer: QZN_SIM_SCRIPT: "},
        // Values that read well, or are not read at all, let them go on (to
        // the missing display).
        {"viewer",
         {{"QZN_SIMULATE", "1"},
          {"QZN_SIM_SIGNAL", "1280x720p50@44.1"},
          {"QZN_SIM_SCRIPT", "5000:1920x1080i50;9000:unplug;11000:plug"}},
         1,
         "viewer: no display"},
        {"viewer", {{"QZN_SIM_SIGNAL", "bogus"}}, 1, "viewer: no display"},
        {"configurator",
         {{"QZN_SIMULATE", "app"}, {"QZN_SIM_EXCHANGE_MS", "0"}},
         1,
         "configurator: no display"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> args = std::string(c.program) == "qznctl"
                                                  ? std::vector<std::string>{"list"}
                                                  : std::vector<std::string>{};
        const ProcessResult r = RunProgram(c.program, args, NoDisplay(c.env));
        std::string row = c.program;
        for (const auto& [name, value] : c.env) row += " " + name + "=" + value.value_or("");
        EXPECT_EQ(r.status, c.status) << row << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << row << ": " << r.err;
    }
}

// ---- manual pages ----

std::string ManPage(const std::string& program) {
    const std::filesystem::path page = std::filesystem::path(QZN_MAN_DIR) / (program + ".1.gz");
    if (!std::filesystem::exists(page)) return {};
    static TempDir dir;
    const ProcessResult r = RunProcess({"/bin/gzip", "-dc", page.string()}, {}, dir.Path());
    return r.status == 0 ? r.out : std::string();
}

// One roff section, from ".SH NAME" to the next ".SH".
std::string Section(const std::string& roff, const std::string& name) {
    const std::string head = ".SH " + name + "\n";
    const size_t start = roff.find(head);
    if (start == std::string::npos) return {};
    const size_t end = roff.find("\n.SH ", start + head.size());
    return roff.substr(start + head.size(),
                       end == std::string::npos ? std::string::npos : end - start - head.size());
}

// The options an OPTIONS section heads its paragraphs with ("\fB-d\fR \fINAME\fR, ...").
std::set<std::string> ManOptions(const std::string& roff) {
    std::set<std::string> options;
    std::istringstream lines(Section(roff, "OPTIONS"));
    const std::regex bold(R"(\\fB(-[-A-Za-z0-9]+)\\fR)");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\\fB-", 0) != 0) continue;
        for (std::sregex_iterator it(line.begin(), line.end(), bold), end; it != end; ++it)
            options.insert((*it)[1].str());
    }
    return options;
}

// The options --help lists: the lines of its Options part that begin with a
// dash, up to the gap before the description.
std::set<std::string> HelpOptions(const std::string& help) {
    std::set<std::string> options;
    std::istringstream lines(help);
    bool inOptions = false;
    const std::regex option(R"((?:^|[ ,])(--?[A-Za-z][-A-Za-z0-9]*))");
    for (std::string line; std::getline(lines, line);) {
        if (line == "Options:") {
            inOptions = true;
            continue;
        }
        if (!inOptions) continue;
        if (line.empty() || line[0] != ' ') break;
        const size_t first = line.find_first_not_of(' ');
        if (line[first] != '-') continue;
        const std::string names = line.substr(first, line.find("  ", first) - first);
        for (std::sregex_iterator it(names.begin(), names.end(), option), end; it != end; ++it)
            options.insert((*it)[1].str());
    }
    return options;
}

std::string Listed(const std::set<std::string>& options) {
    std::string text;
    for (const std::string& o : options) text += " " + o;
    return text;
}

TEST(ManualPages, TheirOptionsAreThoseHelpLists) {
    for (const Program& p : PROGRAMS) {
        const std::string roff = ManPage(p.name);
        if (roff.empty()) GTEST_SKIP() << "no manual pages built (scdoc missing)";
        const ProcessResult help = RunProgram(p.name, {"--help"}, NoDisplay());
        ASSERT_EQ(help.status, 0) << p.name;
        const std::set<std::string> fromHelp = HelpOptions(help.out);
        EXPECT_GE(fromHelp.size(), 3u) << p.name << ":\n" << help.out;
        EXPECT_EQ(Listed(ManOptions(roff)), Listed(fromHelp)) << p.name;
    }
    // The viewer's device option, which its page once left out.
    EXPECT_EQ(ManOptions(ManPage("viewer")).count("--device"), 1u);
}

// What scdoc left as text: markup it did not take (an underscore or star at
// a word's edge, "_XXXX_"), or escapes roff does not know.
std::vector<std::string> Leftovers(const std::string& roff) {
    std::vector<std::string> found;
    std::istringstream lines(roff);
    const std::regex escape(R"(\\(?!f[BIRP]|&|e|-|\(|\s))");
    const std::regex marker(R"((^|[\s(\[,;:"'])[_*]\S|\S_($|[\s)\],.;:"'])|\*\S*\*)");
    const std::regex font(R"(\\f[BIRP])");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".", 0) == 0) continue;  // a request or a comment: scdoc's own
        const std::string text = std::regex_replace(line, font, " ");
        if (std::regex_search(line, escape) || std::regex_search(text, marker))
            found.push_back(line);
    }
    return found;
}

TEST(ManualPages, NoMarkupIsLeftOver) {
    // The checker itself, on lines like those scdoc once wrote.
    struct Case {
        const char* line;
        bool leftover;
    } cases[] = {
        {"\\fBvendor_id=0x\\fR_XXXX_: the device maker's own vendor ID.", true},
        {"see *qznctl*(1)", true},
        {"a \\*(Tm junk", true},
        {"\\fBQZN_SIM_FLASH\\fR keeps the flash", false},
        {"\\fI/dev/video*\\fR", false},
        {"the command'\\&s findings, \\fBcode\\fR", false},
        {"\\fBvendor_id=0x1234\\fR sets it", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Leftovers(std::string(c.line) + "\n").empty(), !c.leftover) << c.line;

    for (const Program& p : PROGRAMS) {
        const std::string roff = ManPage(p.name);
        if (roff.empty()) GTEST_SKIP() << "no manual pages built (scdoc missing)";
        std::string lines;
        for (const std::string& l : Leftovers(roff)) lines += l + "\n";
        EXPECT_EQ(lines, "") << p.name << ".1";
    }
}

}  // namespace
}  // namespace qzn::test
