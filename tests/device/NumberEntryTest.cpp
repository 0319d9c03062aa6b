/*
 * Tables of typed text drive two lenient converters, ParseNumber and HexToInt, two strict checks,
 * CheckNumber and CheckHex, and the splitter SplitTokens. The converters return a value for
 * whatever they are given, so 0 can stand for a zero or for unreadable text. The checks tell these
 * apart, which is why they come before a converted value is used.
 */
#include <gtest/gtest.h>

#include "core/NumberEntry.h"

namespace qzn {
namespace {

TEST(NumberEntry, ParseNumberReadsTheNotationOfItsPrefix) {
    // After an optional sign, 0x means hexadecimal and a leading 0 octal, so 040 is 4 * 8 = 32.
    // Reading stops at the first character that does not fit: 08 gives 0, 12abc gives 12. A small
    // negative wraps, but a value past 32 bits stays at 0xFFFFFFFF.
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"0x50", 0x50},
        {"0X1f", 0x1F},
        {"040", 32},
        {"0x20", 32},
        {"33", 33},
        {"", 0},
        {"zz", 0},
        {"  \t12", 12},
        {"+7", 7},
        {"-1", 0xFFFFFFFF},
        {"-0x10", 0xFFFFFFF0},
        {"12abc", 12},
        {"08", 0},
        {"0x", 0},
        {"0xg", 0},
        {"4294967295", 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF},
        {"99999999999999999999", 0xFFFFFFFF},
        {"-99999999999", 0xFFFFFFFF},
        {"N/A", 0},
        {"0x1FF", 0x1FF},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberEntry, HexToIntTakesHexDigitsOnly) {
    // Nine digits keep the low 32 bits, so 123456789 loses its leading 1. One foreign character, a
    // blank or the x of a prefix included, makes the whole result 0.
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"1A", 26},
        {"1a", 26},
        {"0x1A", 0},
        {"", 0},
        {"0A", 10},
        {"1G", 0},
        {" 1", 0},
        {"-1", 0},
        {"FFFFFFFF", 0xFFFFFFFF},
        {"123456789", 0x23456789},
        {"100", 256},
    };
    for (const auto& c : cases) EXPECT_EQ(HexToInt(c.text), c.value) << '"' << c.text << '"';
}

// The checks that come before a number is used: the whole text one number
// of its notation, no sign, within the field's width.
TEST(NumberEntry, ChecksRefuseWhatIsNoNumberOrTooLarge) {
    // The same text can differ by notation: 255 fits 0xFF as decimal, but read as hexadecimal it
    // is 597. A wrong character outranks size, so 99999999999z is NotANumber.
    struct Case {
        const char* text;
        uint32_t max;
        NumberCheck number;  // CheckNumber
        NumberCheck hex;     // CheckHex
    };
    const Case cases[] = {
        {"0x1A", 0xFF, NumberCheck::Ok, NumberCheck::NotANumber},
        {" 26 ", 0xFF, NumberCheck::Ok, NumberCheck::Ok},
        {"032", 0xFF, NumberCheck::Ok, NumberCheck::Ok},
        {"08", 0xFF, NumberCheck::NotANumber, NumberCheck::Ok},
        {"1A", 0xFF, NumberCheck::NotANumber, NumberCheck::Ok},
        {"0x", 0xFF, NumberCheck::NotANumber, NumberCheck::NotANumber},
        {"0xzz", 0xFF, NumberCheck::NotANumber, NumberCheck::NotANumber},
        {"-1", 0xFF, NumberCheck::NotANumber, NumberCheck::NotANumber},
        {"+1", 0xFF, NumberCheck::NotANumber, NumberCheck::NotANumber},
        {"1 2", 0xFF, NumberCheck::NotANumber, NumberCheck::NotANumber},
        {"", 0xFF, NumberCheck::Empty, NumberCheck::Empty},
        {" \t", 0xFF, NumberCheck::Empty, NumberCheck::Empty},
        {"0x100", 0xFF, NumberCheck::TooLarge, NumberCheck::NotANumber},
        {"256", 0xFF, NumberCheck::TooLarge, NumberCheck::TooLarge},
        {"255", 0xFF, NumberCheck::Ok, NumberCheck::TooLarge},
        {"FF", 0xFF, NumberCheck::NotANumber, NumberCheck::Ok},
        {"999999999999", 0xFFFFFFFF, NumberCheck::TooLarge, NumberCheck::TooLarge},
        {"99999999999z", 0xFF, NumberCheck::NotANumber, NumberCheck::NotANumber},
        {"4294967295", 0xFFFFFFFF, NumberCheck::Ok, NumberCheck::TooLarge},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckNumber(c.text, c.max), c.number) << '"' << c.text << '"';
        EXPECT_EQ(CheckHex(c.text, c.max), c.hex) << '"' << c.text << '"';
    }
}

TEST(NumberEntry, TokensAreSeparatedByRunsOfSpacesAndTabs) {
    // Blanks at either end give no empty token.
    EXPECT_EQ(SplitTokens(" 0x12 \t 0x34\t56 "), (std::vector<std::string>{"0x12", "0x34", "56"}));
    EXPECT_TRUE(SplitTokens("  \t ").empty());
}

}  // namespace
}  // namespace qzn
