// HID transport over hidapi (hidraw backend). Reports go through unchanged in
// both directions; no protocol logic lives here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/HidTransport.h"

namespace qzn {

// The HID_UNIQ value of a hid device's uevent text (the serial number usbhid
// took from the device, UTF-8); empty when there is none.
std::string UniqFromUevent(const std::string& uevent);

class HidapiBus : public HidBus {
  public:
    HidapiBus();
    ~HidapiBus() override;
    HidapiBus(const HidapiBus&) = delete;
    HidapiBus& operator=(const HidapiBus&) = delete;

    // False when hidapi could not be initialised; Enumerate then lists nothing.
    bool Available() const { return m_available; }

    // Every present HID interface, sorted by path.
    std::vector<HidDeviceInfo> Enumerate() override;
    std::unique_ptr<HidDevice> Open(const std::string& path) override;

  private:
    bool m_available = false;
};

}  // namespace qzn
