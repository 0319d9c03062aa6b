// Stand-ins for a backend the build has no library for: they find no devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn {

class NullHidBus : public HidBus {
  public:
    std::vector<HidDeviceInfo> Enumerate() override { return {}; }
    std::unique_ptr<HidDevice> Open(const std::string&) override { return nullptr; }
};

class NullUsbBus : public UsbBus {
  public:
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute) override { return {}; }
    std::unique_ptr<UsbDevice> Open(UsbRoute, int) override { return nullptr; }
};

}  // namespace qzn
