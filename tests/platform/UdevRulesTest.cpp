/*
 * Checks who gets access to the device nodes, without installing a rule or asking a running udev.
 * Rule text is parsed into key and value pairs, and a small model of udev's matching then decides
 * whether a given vendor and product would be tagged for the seat user. The shipped rules file and
 * the output of the script that makes a rule for an own vendor ID go through the same parser and
 * the same question. One more test runs the script without --print and expects it to refuse an
 * ordinary user.
 */
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qzn {
namespace {

using Rule = std::multimap<std::string, std::string>;  // key with operator -> value

// A line is a rule. Continuation lines are not joined, so a rule split with a backslash would be
// read as two and match nothing.
std::vector<Rule> ParseRules(std::istream& in) {
    std::vector<Rule> rules;
    // The operator becomes part of the key: ATTR{idVendor}=="04b4" is stored as key
    // ATTR{idVendor}== with value 04b4, which keeps a match apart from an assignment. Group 2 is
    // only the part in braces, already contained in group 1, so groups 1, 3 and 4 are used.
    const std::regex pair(R"re(([A-Z]+(\{[A-Za-z]+\})?)\s*(==|\+=|=|:=)\s*"([^"]*)")re");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        Rule rule;
        for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it)
            rule.emplace((*it)[1].str() + (*it)[3].str(), (*it)[4].str());
        rules.push_back(rule);
    }
    return rules;
}

std::vector<Rule> LoadRules() {
    // A file that cannot be opened yields no rules, which is why the test first asserts that the
    // list is not empty.
    std::ifstream in(QZN_UDEV_RULES_FILE);
    return ParseRules(in);
}

struct ScriptRun {
    // Stays -1 if the script could not be run or was ended by a signal, so neither passes for exit
    // status 0.
    int status = -1;
    std::string out;
};

// Runs the own vendor ID's rule script with --print; arguments hold no quote.
ScriptRun RunVendorRule(const std::string& args) {
    ScriptRun run;
    // Only the script's path is quoted here. The shell splits the arguments, so "1d6b 1d6c"
    // arrives as two, and a row that needs a literal * or | brings its own single quotes.
    const std::string command =
        std::string("'") + QZN_VENDOR_RULE_SCRIPT + "' --print " + args + " 2>/dev/null </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// udev's value match: alternatives separated by '|', each a shell glob.
bool UdevMatch(const std::string& patterns, const std::string& value) {
    size_t start = 0;
    for (;;) {
        const size_t bar = patterns.find('|', start);
        // For the last alternative bar is npos, and the oversized count makes substr take the rest
        // of the text.
        const std::string one = patterns.substr(start, bar - start);
        if (fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

// Whether some rule tags the node of this subsystem and identity for uaccess.
bool Granted(const std::vector<Rule>& rules, const std::string& subsystem, const std::string& vid,
             const std::string& pid) {
    // The USB node carries the IDs itself, while a hidraw node finds them on a parent device,
    // which udev matches with ATTRS.
    const std::string attr = subsystem == "usb" ? "ATTR" : "ATTRS";
    for (const auto& rule : rules) {
        // A missing key gives an empty pattern, which matches no ID. A rule that names no vendor
        // or product therefore never counts as a grant here.
        const auto get = [&](const std::string& key) {
            const auto it = rule.find(key);
            return it == rule.end() ? std::string() : it->second;
        };
        if (get("SUBSYSTEM==") == subsystem && UdevMatch(get(attr + "{idVendor}=="), vid) &&
            UdevMatch(get(attr + "{idProduct}=="), pid) && get("TAG+=") == "uaccess")
            return true;
    }
    return false;
}

// Lower case with four digits, as sysfs shows them, because the match is case-sensitive. 00e9 must
// stay out, since both tests use it as the product that is not granted.
const char* const PRODUCTS[] = {"00ea", "00eb", "00ec", "00ed", "01ea", "01eb", "01ec",
                                "01ed", "00f9", "4720", "00f3", "d722", "d822"};

TEST(UdevRules, GrantTheListedDevicesToTheSeatUserOnly) {
    const auto rules = LoadRules();
    ASSERT_FALSE(rules.empty()) << QZN_UDEV_RULES_FILE;
    for (const char* subsystem : {"usb", "hidraw"}) {
        for (const char* pid : PRODUCTS)
            EXPECT_TRUE(Granted(rules, subsystem, "04b4", pid)) << subsystem << " 04b4:" << pid;
        EXPECT_FALSE(Granted(rules, subsystem, "04b4", "00e9")) << "outside the product table";
        EXPECT_FALSE(Granted(rules, subsystem, "1234", "00f3")) << "foreign vendor";
        // The Linux Foundation's ID (root hubs, gadgets): never matched by default.
        EXPECT_FALSE(Granted(rules, subsystem, "1d6b", "00f3")) << "no own vendor ID by default";
    }
    for (const auto& rule : rules)
        for (const auto& [key, value] : rule)
            EXPECT_EQ(key.rfind("MODE", 0), std::string::npos) << "no permission bits: " << value;
}

// The accepted forms are brought to sysfs spelling, so "0Xabc" becomes "0abc". The refused ones
// include * and 04b4|1d6b, which udev would read as patterns and so grant more than one vendor.
TEST(UdevRules, VendorRuleScriptGrantsOnlyTheGivenVendorId) {
    const struct {
        const char* args;
        const char* vid;  // null: refused
    } cases[] = {
        {"0x1D6B", "1d6b"},   {"1d6b", "1d6b"},         {"0Xabc", "0abc"},
        {"0x1", "0001"},      {"0x", nullptr},          {"0x0000", nullptr},
        {"0x12345", nullptr}, {"1d6g", nullptr},        {"'1d6b\"'", nullptr},
        {"'*'", nullptr},     {"'04b4|1d6b'", nullptr}, {"1d6b 1d6c", nullptr},
        {"--", nullptr},
    };
    for (const auto& c : cases) {
        const ScriptRun run = RunVendorRule(c.args);
        if (c.vid == nullptr) {
            EXPECT_NE(run.status, 0) << c.args;
            // A refusal must print no rule at all, not even a partial one.
            EXPECT_EQ(run.out, "") << c.args;
            continue;
        }
        ASSERT_EQ(run.status, 0) << c.args;
        std::istringstream in(run.out);
        const auto rules = ParseRules(in);
        for (const char* subsystem : {"usb", "hidraw"}) {
            for (const char* pid : PRODUCTS)
                EXPECT_TRUE(Granted(rules, subsystem, c.vid, pid)) << c.args << " " << pid;
            EXPECT_FALSE(Granted(rules, subsystem, c.vid, "00e9")) << c.args;
            // Holds only because no accepted row uses 04b4 itself.
            EXPECT_FALSE(Granted(rules, subsystem, "04b4", "00f3")) << c.args << ": own ID only";
        }
        for (const auto& rule : rules)
            for (const auto& [key, value] : rule)
                EXPECT_EQ(key.rfind("MODE", 0), std::string::npos) << value;
    }
}

// Writing the rule as a user who is not root is refused with what to do, not
// a shell error (as root the test drops to nobody for the run).
TEST(UdevRules, VendorRuleSaysItNeedsRoot) {
    const std::string asUser =
        ::getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // The order of the redirections matters: stderr is sent to the pipe first and only then is
    // stdout discarded. The other way round both would be lost and err would stay empty.
    const std::string command =
        asUser + "'" + QZN_VENDOR_RULE_SCRIPT + "' 0x1234 2>&1 >/dev/null </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string err;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) err.append(buffer, n);
    const int status = pclose(pipe);
    // The exit status has a meaning only after a normal exit, so this has to stop the test.
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 77) << err;
    EXPECT_NE(err.find("needs root: run it with sudo"), std::string::npos) << err;
}

}  // namespace
}  // namespace qzn
