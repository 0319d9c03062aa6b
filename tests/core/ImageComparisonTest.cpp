// The FPGA verify's comparison: a read-back cut short, longer than the image,
// empty or differing in places is never taken for a match.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/ImageComparison.h"

namespace qzn {
namespace {

struct Case {
    const char* name;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> found;
    size_t differing;
    size_t first;
    // Empty when the first difference lies past the end of that side. For {1, 2, 3, 4} against {1,
    // 2}, the first difference is at offset 2, with 3 expected and nothing found.
    std::optional<uint8_t> expectedByte;
    std::optional<uint8_t> foundByte;
};

TEST(ImageComparison, EveryOffsetEitherSideHoldsCounts) {
    const std::vector<Case> cases = {
        {"same bytes", {1, 2, 3}, {1, 2, 3}, 0, 0, std::nullopt, std::nullopt},
        {"one byte differs", {1, 2, 3}, {1, 9, 3}, 1, 1, 2, 9},
        {"first and last differ", {1, 2, 3}, {7, 2, 8}, 2, 0, 1, 7},
        {"read-back cut short", {1, 2, 3, 4}, {1, 2}, 2, 2, 3, std::nullopt},
        {"read-back longer", {1, 2}, {1, 2, 0xFF}, 1, 2, std::nullopt, 0xFF},
        {"nothing read back", {5, 6}, {}, 2, 0, 5, std::nullopt},
        {"both empty", {}, {}, 0, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageComparison result = CompareImage(c.expected, c.found);
        EXPECT_TRUE(result.run);
        // The count follows the expected image even when the read-back is longer; the surplus
        // shows up in differing.
        EXPECT_EQ(result.bytes, c.expected.size());
        EXPECT_EQ(result.differing, c.differing);
        EXPECT_EQ(result.Match(), c.differing == 0);
        // Without a difference there is no first offset or byte pair to check.
        if (c.differing == 0) continue;
        EXPECT_EQ(result.first, c.first);
        EXPECT_EQ(result.expected, c.expectedByte);
        EXPECT_EQ(result.found, c.foundByte);
    }
}

// A result that never came from CompareImage must not match, whereas comparing two empty images
// does.
TEST(ImageComparison, NoComparisonIsNoMatch) {
    EXPECT_FALSE(ImageComparison{}.Match());
}

}  // namespace
}  // namespace qzn
