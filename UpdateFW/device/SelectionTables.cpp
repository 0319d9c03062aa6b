// The input and resolution tables, apart from the window code so that qznctl's
// argument check can use them without the controller.
#include "device/InputResolution.h"

namespace qzn {

const SelectionEntry INPUT_TABLE[4] = {{0, "HDMI"}, {1, "SDI"}, {2, "Camera"}, {3, "Pattern"}};

const SelectionEntry RESOLUTION_TABLE[7] = {
    {0, "1920x1080p60"}, {1, "1920x1080p30"}, {2, "1280x720p60"}, {3, "1280x720p30"},
    {4, "640x480p60"},   {5, "640x480p30"},   {6, "Autodetect"}};

}  // namespace qzn
