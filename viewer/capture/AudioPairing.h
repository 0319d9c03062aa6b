// Finds the sound of a video node: the ALSA capture device that belongs to
// the same USB device (the same parent in sysfs), never guessed by name.
#pragma once

#include <string>

namespace qzn::capture {

// "hw:CARD,DEVICE" of the first capture PCM of the sound card on the USB
// device that carries videoNode (/dev/videoN); empty when there is none.
// sysfsRoot stands in for /sys in tests.
std::string FindAlsaCaptureFor(const std::string& videoNode, const std::string& sysfsRoot = "/sys");

// The rate to capture a device at: 48000 or 44100 when it offers them (48000
// first), else the offered rate nearest 48000; 0 for an empty range.
int PickCaptureRate(unsigned minRate, unsigned maxRate);

}  // namespace qzn::capture
