/*
 * Compares two byte buffers offset by offset, counting the differences and keeping the first.
 */
#include "core/ImageComparison.h"

#include <algorithm>

namespace qzn {

ImageComparison CompareImage(const std::vector<uint8_t>& expected,
                             const std::vector<uint8_t>& found) {
    ImageComparison result;
    result.run = true;
    result.bytes = expected.size();
    const size_t span = std::max(expected.size(), found.size());
    for (size_t i = 0; i < span; ++i) {
        // Past the end of the shorter side nothing is equal: four bytes expected against only
        // their first two found give differing 2, first 2, expected set and found unset.
        const bool same = i < expected.size() && i < found.size() && expected[i] == found[i];
        if (same) continue;
        if (result.differing++ == 0) result.first = i;
    }
    if (result.differing > 0) {
        if (result.first < expected.size()) result.expected = expected[result.first];
        if (result.first < found.size()) result.found = found[result.first];
    }
    return result;
}

}  // namespace qzn
