// The viewer's signal text ("1920x1080p60", "720x576i50@44.1", "none"), read
// from QZN_SIM_SIGNAL and from the pattern device's simulation steps.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzCheck.h"
#include "SimulationState.h"

using namespace qzn::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto signal = ParseSignal(text);
    if (!signal || signal->width == 0) return 0;
    // Frame buffers are sized from these: a parsed signal is always one they can hold.
    FUZZ_CHECK(signal->width >= 16 && signal->width <= 8192 && signal->width % 2 == 0);
    FUZZ_CHECK(signal->height >= 16 && signal->height <= 4320 && signal->height % 2 == 0);
    FUZZ_CHECK(signal->rate >= 1 && signal->rate <= 240);

    // The numbers are the ones written: the text, leading zeros aside, is the signal.
    std::string plain;
    const std::string body = text.substr(0, text.find('@'));
    for (size_t i = 0; i < body.size();) {
        if (body[i] < '0' || body[i] > '9') {
            plain += body[i++];
            continue;
        }
        size_t end = i;
        while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
        while (i + 1 < end && body[i] == '0') ++i;
        plain += body.substr(i, end - i);
        i = end;
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "%dx%d%c%d", signal->width, signal->height,
                  signal->interlaced ? 'i' : 'p', signal->rate);
    FUZZ_CHECK(plain == expected);
    return 0;
}
