#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace qzn {
namespace {

using Rule = std::multimap<std::string, std::string>;  // key with operator -> value

std::vector<Rule> LoadRules() {
    std::ifstream in(QZN_UDEV_RULES_FILE);
    std::vector<Rule> rules;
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

// udev's value match: alternatives separated by '|', each a shell glob.
bool UdevMatch(const std::string& patterns, const std::string& value) {
    size_t start = 0;
    for (;;) {
        const size_t bar = patterns.find('|', start);
        const std::string one = patterns.substr(start, bar - start);
        if (fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

// Whether some rule tags the node of this subsystem and identity for uaccess.
bool Granted(const std::vector<Rule>& rules, const std::string& subsystem, const std::string& vid,
             const std::string& pid) {
    const std::string attr = subsystem == "usb" ? "ATTR" : "ATTRS";
    for (const auto& rule : rules) {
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

TEST(UdevRules, GrantTheListedDevicesToTheSeatUserOnly) {
    const auto rules = LoadRules();
    ASSERT_FALSE(rules.empty()) << QZN_UDEV_RULES_FILE;
    char own[8];
    std::snprintf(own, sizeof own, "%04x", static_cast<unsigned>(QZN_VENDOR_ID_OWN));
    const char* products[] = {"00ea", "00eb", "00ec", "00ed", "01ea", "01eb", "01ec",
                              "01ed", "00f9", "4720", "00f3", "d722", "d822"};
    for (const char* subsystem : {"usb", "hidraw"}) {
        for (const std::string& vid : {std::string("04b4"), std::string(own)}) {
            for (const char* pid : products)
                EXPECT_TRUE(Granted(rules, subsystem, vid, pid))
                    << subsystem << " " << vid << ":" << pid;
            EXPECT_FALSE(Granted(rules, subsystem, vid, "00e9")) << "outside the product table";
        }
        EXPECT_FALSE(Granted(rules, subsystem, "1234", "00f3")) << "foreign vendor";
    }
    for (const auto& rule : rules)
        for (const auto& [key, value] : rule)
            EXPECT_EQ(key.rfind("MODE", 0), std::string::npos) << "no permission bits: " << value;
}

}  // namespace
}  // namespace qzn
