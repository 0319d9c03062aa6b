/*
 * Decides which USB vendor ID counts as the user's own, from an environment variable and the text
 * of a configuration file. The parser is tested first with bare values, then the resolver that
 * applies it to both sources and returns an optional ID together with a message for each value it
 * ignored. Both sources are passed in as arguments, so the tests neither set the variable nor
 * write a file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/OwnVendorId.h"

namespace qzn {
namespace {

// Four digits are the upper limit, not a requirement: "0x1" gives 0x0001. The parser takes its
// text literally, so "0x1d6b " is refused here, while the resolver below accepts " 0x1234 " from
// the variable.
TEST(OwnVendorId, ParsesOnlyFourHexDigitsWithOrWithoutPrefix) {
    const struct {
        const char* text;
        std::optional<uint16_t> id;
    } cases[] = {
        {"0x1D6B", 0x1D6B},          {"0X1d6b", 0x1D6B}, {"1d6b", 0x1D6B}, {"04b4", 0x04B4},
        {"0xffff", 0xFFFF},          {"0x1", 0x0001},    {"abc", 0x0ABC},  {"", std::nullopt},
        {"0x", std::nullopt},         // prefix only
        {"0x0000", std::nullopt},     // no vendor has ID 0
        {"0x12345", std::nullopt},    // more than 16 bits
        {"0x1d6g", std::nullopt},     // not hexadecimal
        {"-0x1d6b", std::nullopt},    // no sign
        {"0x1d6b ", std::nullopt},    // trailing text is not trimmed here
        {"0x 1d6b", std::nullopt},    // blank inside
        {"1d6b:0002", std::nullopt},  // a whole lsusb ID
        {"00x1d6b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseVendorId(c.text), c.id) << '"' << c.text << '"';
}

// A null variable and an empty one mean the same: the file decides and nothing is reported. A bad
// variable is reported and then treated as unset, so "0xZZ" with a valid file still yields 0x1234.
TEST(OwnVendorId, VariableOverridesTheFileAndBadValuesAreIgnoredWithAMessage) {
    const std::optional<std::string> NO_FILE;
    const struct {
        const char* name;
        const char* env;
        std::optional<std::string> file;
        std::optional<uint16_t> id;
        std::vector<std::string> problems;
    } cases[] = {
        {"nothing set", nullptr, NO_FILE, std::nullopt, {}},
        {"empty variable, no file", "", NO_FILE, std::nullopt, {}},
        {"variable only", " 0x1234 ", NO_FILE, 0x1234, {}},
        {"file only", nullptr, "# maker\nvendor_id = 0x1234\n", 0x1234, {}},
        {"variable wins", "0x4321", "vendor_id=0x1234\n", 0x4321, {}},
        {"empty variable: the file", "", "vendor_id=0x1234", 0x1234, {}},
        {"commented-out example", nullptr, "#vendor_id=0x1234\n\n", std::nullopt, {}},
        {"CRLF line ends", nullptr, "vendor_id=0x1234\r\n", 0x1234, {}},
        {"bad variable falls back to the file",
         "0xZZ",
         "vendor_id=0x1234",
         0x1234,
         {"QZN_VENDOR_ID_OWN=\"0xZZ\" is not a USB vendor ID (a USB vendor ID: up to four "
          "hexadecimal digits, e.g. 0x1234); ignored"}},
        {"bad file value",
         nullptr,
         "vendor_id=0x123456\n",
         std::nullopt,
         {"/etc/qzn-kvt742q.conf:1: vendor_id=\"0x123456\" is not a USB vendor ID (a USB vendor "
          "ID: up to four hexadecimal digits, e.g. 0x1234); ignored"}},
        {"unknown key and a line without =",
         nullptr,
         "vendorid=0x1234\nvendor_id 0x1234\nvendor_id=0x1d6b\n",
         0x1D6B,
         {"/etc/qzn-kvt742q.conf:1: unknown key \"vendorid\"; ignored",
          "/etc/qzn-kvt742q.conf:2: \"vendor_id 0x1234\" is not key=value; ignored"}},
        {"the last valid line counts", nullptr, "vendor_id=0x1111\nvendor_id=0x2222\n", 0x2222, {}},
        {"control characters are not echoed",
         "\x1b[2J",
         NO_FILE,
         std::nullopt,
         {"QZN_VENDOR_ID_OWN=\"?[2J\" is not a USB vendor ID (a USB vendor ID: up to four "
          "hexadecimal digits, e.g. 0x1234); ignored"}},
        {"binary garbage",
         nullptr,
         std::string("\0\xff\n=", 4),
         std::nullopt,
         {"/etc/qzn-kvt742q.conf:1: \"?\xff\" is not key=value; ignored",
          "/etc/qzn-kvt742q.conf:2: unknown key \"\"; ignored"}},
    };
    // The garbage row passes its length, 4, because the leading NUL would otherwise end the string
    // at once. Its newline makes two lines, hence one message for each.
    for (const auto& c : cases) {
        const OwnVendorIdSetting s = ResolveOwnVendorId(c.env, c.file);
        EXPECT_EQ(s.vendorId, c.id) << c.name;
        EXPECT_EQ(s.problems, c.problems) << c.name;
    }
}

TEST(OwnVendorId, LongValuesAreShortenedInTheMessage) {
    // All 5000 characters are hexadecimal digits, so only the length makes the value bad. The
    // limit of 200 shows that it is not echoed whole.
    const std::string longValue(5000, '9');
    const OwnVendorIdSetting s = ResolveOwnVendorId(longValue.c_str(), std::nullopt);
    EXPECT_FALSE(s.vendorId);
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_LT(s.problems[0].size(), 200u);
}

}  // namespace
}  // namespace qzn
