/*
 * Matches a video node to a sound card by resolving both sysfs device links up to their USB device
 * directory and comparing the two paths. A separate helper picks a capture rate from the range a
 * device offers.
 */
#include "AudioPairing.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <system_error>

namespace qzn::capture {

namespace fs = std::filesystem;

namespace {

// The USB device directory above a sysfs device (the first one with an
// idVendor file); empty when the device is not on USB.
fs::path UsbDeviceOf(const fs::path& deviceLink) {
    std::error_code ec;
    // Resolving the links gives one spelling per device, so two paths can be compared with !=
    // below.
    fs::path p = fs::canonical(deviceLink, ec);
    if (ec) return {};
    for (; !p.empty() && p != p.root_path(); p = p.parent_path())
        if (fs::exists(p / "idVendor", ec)) return p;
    return {};
}

}  // namespace

std::string FindAlsaCaptureFor(const std::string& videoNode, const std::string& sysfsRoot) {
    const fs::path root(sysfsRoot);
    const std::string node = fs::path(videoNode).filename().string();
    if (node.empty()) return {};
    const fs::path usb = UsbDeviceOf(root / "class/video4linux" / node / "device");
    if (usb.empty()) return {};
    std::error_code ec;
    // pcmC<card>D<device>c: a capture PCM. The lowest card, then device.
    const std::regex pcm(R"(pcmC(\d+)D(\d+)c)");
    std::pair<int, int> best{-1, -1};
    // If the directory cannot be read, ec makes this an empty loop and the result is empty.
    for (const auto& entry : fs::directory_iterator(root / "class/sound", ec)) {
        std::smatch m;
        const std::string name = entry.path().filename().string();
        if (!std::regex_match(name, m, pcm)) continue;
        const int card = std::stoi(m[1]);
        const int device = std::stoi(m[2]);
        // Directory order is arbitrary, so the lowest pair is kept: (1,0) before (1,3) before
        // (2,0).
        if (best.first >= 0 && std::make_pair(card, device) > best) continue;
        if (UsbDeviceOf(root / "class/sound" / ("card" + m[1].str()) / "device") != usb) continue;
        best = {card, device};
    }
    if (best.first < 0) return {};
    return "hw:" + std::to_string(best.first) + "," + std::to_string(best.second);
}

int PickCaptureRate(unsigned minRate, unsigned maxRate) {
    if (minRate > maxRate || maxRate == 0) return 0;
    for (unsigned r : {48000u, 44100u})
        if (minRate <= r && r <= maxRate) return int(r);
    // Neither usual rate fits: 96000 to 192000 gives 96000, 8000 to 32000 gives 32000.
    return int(std::clamp(48000u, minRate, maxRate));
}

}  // namespace qzn::capture
