// A flash region read back, compared with the image written to it: the one
// verify of an FPGA write, whichever client asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qzn {

struct ImageComparison {
    bool run = false;      // a comparison was made (the read-back ended well)
    size_t bytes = 0;      // the image's length
    size_t differing = 0;  // bytes that differ, a missing or extra byte counting as one
    size_t first = 0;      // offset of the first difference (differing > 0)
    // The bytes at first: none where that side ends before it.
    std::optional<uint8_t> expected;
    std::optional<uint8_t> found;

    bool Match() const { return run && differing == 0; }
};

// Every offset either side holds is compared: a read-back cut short or one
// longer than the image is a difference, never a match of the common part.
ImageComparison CompareImage(const std::vector<uint8_t>& expected,
                             const std::vector<uint8_t>& found);

}  // namespace qzn
