// Which device the viewer opens and in which video mode: the device list
// filled from the capture library with the named device selected, and the
// open device's video modes with the one chosen, kept per device name in the
// settings file. UI thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CaptureSession.h"
#include "QZN_KVT_Modes.h"
#include "ViewerSurface.h"

namespace qzn::viewer {

class ViewerDeviceChoice {
  public:
    ViewerDeviceChoice(DeviceListControl& list, ViewerHost& host, CaptureSession& session);

    // The device the list refresh selects (DEVICE_NAME unless the user named
    // another).
    void SetDeviceName(std::string name) { m_deviceName = std::move(name); }
    const std::string& DeviceName() const { return m_deviceName; }
    // Fills the list (IDC_DEVICE_LIST) from the library and selects the
    // named device; the list is empty when the library cannot count.
    void Refresh();
    // True when the library now counts other devices than the last refresh
    // found, or cannot count them.
    bool CountChanged() const;
    // The list's selected position, -1 for none.
    int Selection() const;
    // True when the user named a device that the last refresh did not find.
    bool NamedDeviceMissing() const { return m_namedDeviceMissing; }

    // At open: the mode kept for the device at position, else the device's
    // own (also after another was chosen this run).
    void ApplyKeptMode(int position);
    // The open device's modes as the menu shows them, and the one chosen
    // (-1: the device's own).
    std::vector<std::string> FormatChoices() const;
    int FormatChoice() const { return m_modeChoice; }
    // Keeps index (-1: the device's own) for the selected device; false when
    // there is no such choice. The device reopens to take it.
    bool KeepFormatChoice(int index);

  private:
    DeviceListControl& m_list;
    ViewerHost& m_host;
    CaptureSession& m_session;
    std::string m_deviceName;
    int m_deviceCount = 0;
    bool m_namedDeviceMissing = false;
    // Modes of the open device, the chosen one (-1: none kept), and each
    // device's own mode as first seen this run (to go back to).
    std::vector<QZN_KVT_VideoMode> m_modes;
    int m_modeChoice = -1;
    std::map<std::string, QZN_KVT_VideoMode> m_deviceModes;
};

}  // namespace qzn::viewer
