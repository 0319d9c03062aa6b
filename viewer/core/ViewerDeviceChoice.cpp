/*
 * Fills the device list, selects the device with the wanted name and keeps a video mode per device
 * name in the settings. Refresh stores the count that CountChanged compares with later.
 * ApplyKeptMode loads the modes that FormatChoices lists and KeepFormatChoice indexes, so both
 * refer to the device last opened. A choice is only saved here; it reaches the device at the next
 * open, through ApplyKeptMode.
 */
#include "ViewerDeviceChoice.h"

#include <cstdio>
#include <utility>

#include "QZN_KVT_SDK.h"
#include "ViewerResource.h"
#include "ViewerTexts.h"

namespace qzn::viewer {

ViewerDeviceChoice::ViewerDeviceChoice(DeviceListControl& list, ViewerHost& host,
                                       CaptureSession& session)
    : m_list(list), m_host(host), m_session(session), m_deviceName(DEVICE_NAME) {}

int ViewerDeviceChoice::Selection() const {
    return m_list.ListGetSelection(IDC_DEVICE_LIST);
}

void ViewerDeviceChoice::Refresh() {
    m_list.ListReset(IDC_DEVICE_LIST);
    int n = 0;
    CountCaptureDevices(n);
    m_deviceCount = n;
    int pick = -1;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.push_back(CaptureDeviceName(i));
        m_list.ListAdd(IDC_DEVICE_LIST, names.back(), 0);
        // With equal names the last one wins: matches at 0 and 2 select 2. Without a match pick
        // stays -1, and OpenSelectedDevice opens nothing.
        if (m_deviceName == names.back()) pick = i;
    }
    m_list.ListSetSelection(IDC_DEVICE_LIST, pick);
    // The user named another device: say so when it is not there.
    m_namedDeviceMissing = pick < 0 && m_deviceName != DEVICE_NAME;
    if (m_namedDeviceMissing)
        std::fprintf(stderr, "viewer: no capture device named \"%s\" (found: %s)\n",
                     m_deviceName.c_str(), QuotedNames(names).c_str());
}

// A count that fails is reported as a change, so the caller refreshes.
bool ViewerDeviceChoice::CountChanged() const {
    int n = 0;
    return !CountCaptureDevices(n) || n != m_deviceCount;
}

void ViewerDeviceChoice::ApplyKeptMode(int position) {
    // Stays -1, the device's own mode, on every path except a kept mode that the device accepts.
    m_modeChoice = -1;
    m_modes = m_session.Switches().VideoModes();
    if (m_modes.empty()) return;
    const std::string name = m_list.ListItemText(IDC_DEVICE_LIST, position);
    const auto mode = m_session.Switches().VideoMode();
    const bool known = mode.has_value();
    const QZN_KVT_VideoMode current = mode.value_or(QZN_KVT_VideoMode{});
    // try_emplace keeps the first mode seen for a name. If a device opens at 1920x1080 and a
    // choice then sets 1280x720, the next open still finds 1920x1080 here to go back to.
    if (known) m_deviceModes.try_emplace(name, current);

    // Not symmetric: a zero denominator in b matches any interval, so the wanted mode goes second.
    // Intervals compare as pairs, so 1/30 and 2/60 differ.
    auto same = [](const QZN_KVT_VideoMode& a, const QZN_KVT_VideoMode& b) {
        return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height &&
               (b.intervalDenominator == 0 || (a.intervalNumerator == b.intervalNumerator &&
                                               a.intervalDenominator == b.intervalDenominator));
    };
    const auto stored = m_host.LoadSetting(ModeSettingKey(name));
    if (!stored) {
        // Nothing chosen: the device's own mode, also after a choice this run.
        auto own = m_deviceModes.find(name);
        if (known && own != m_deviceModes.end() && !same(current, own->second))
            m_session.Switches().SetVideoMode(own->second);
        return;
    }
    const auto wanted = ParseModeSetting(*stored);
    if (!wanted) {
        std::fprintf(stderr,
                     "viewer: the format \"%s\" kept for \"%s\" is not \"FOURCC WIDTHxHEIGHT "
                     "[N/D]\"; the device's own is used\n",
                     stored->c_str(), name.c_str());
        return;
    }
    // The first match settles it; when the device refuses it, no later match is tried.
    for (size_t i = 0; i < m_modes.size(); ++i) {
        if (!same(m_modes[i], *wanted)) continue;
        const int r = m_session.Switches().SetVideoMode(m_modes[i]);
        if (r == QZN_OK)
            m_modeChoice = int(i);
        else
            std::fprintf(stderr, "viewer: \"%s\" refused the format \"%s\" (%d)\n", name.c_str(),
                         stored->c_str(), r);
        return;
    }
    std::fprintf(stderr,
                 "viewer: \"%s\" does not offer the format \"%s\" kept for it; the device's "
                 "own is used\n",
                 name.c_str(), stored->c_str());
}

// In the order of m_modes, so a position in this list is the index KeepFormatChoice expects.
std::vector<std::string> ViewerDeviceChoice::FormatChoices() const {
    std::vector<std::string> out;
    for (const auto& m : m_modes) out.push_back(ModeMenuText(m));
    return out;
}

// True tells the caller to reopen the device. A negative index saves no value, which ApplyKeptMode
// treats as nothing chosen; an index past the modes, or no selection, saves nothing and gives
// false.
bool ViewerDeviceChoice::KeepFormatChoice(int index) {
    const int pos = Selection();
    if (pos < 0 || index >= int(m_modes.size())) return false;
    const std::string key = ModeSettingKey(m_list.ListItemText(IDC_DEVICE_LIST, pos));
    if (index < 0)
        m_host.SaveSetting(key, std::nullopt);
    else
        m_host.SaveSetting(key, ModeSettingText(m_modes[size_t(index)]));
    return true;
}

}  // namespace qzn::viewer
