// The input and resolution tables, apart from the window code so that qznctl's
// argument check can use them without the controller.
#include "core/SelectionTables.h"

#include <cstddef>

namespace qzn {

const SelectionEntry INPUT_TABLE[4] = {{0, "HDMI"}, {1, "SDI"}, {2, "Camera"}, {3, "Pattern"}};

const SelectionEntry RESOLUTION_TABLE[7] = {
    {0, "1920x1080p60"}, {1, "1920x1080p30"}, {2, "1280x720p60"}, {3, "1280x720p30"},
    {4, "640x480p60"},   {5, "640x480p30"},   {6, "Autodetect"}};

namespace {

template <std::size_t N>
const char* NameIn(const SelectionEntry (&table)[N], uint32_t code) {
    for (const SelectionEntry& e : table)
        if (e.code == code) return e.text;
    return nullptr;
}

}  // namespace

const char* InputName(uint32_t code) {
    return NameIn(INPUT_TABLE, code);
}
const char* ResolutionName(uint32_t code) {
    return NameIn(RESOLUTION_TABLE, code);
}

}  // namespace qzn
