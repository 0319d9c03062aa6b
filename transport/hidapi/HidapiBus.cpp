#include "transport/hidapi/HidapiBus.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "UdevMonitor.h"
#include "transport/SerialText.h"

namespace qzn {

namespace {

// hid_init and hid_exit are process-wide; count the buses that use them.
std::mutex g_initMutex;
int g_users = 0;
// hid_enumerate and hid_open_path set hidapi's one global error text without
// a lock: two sessions at once (qznctl --jobs) would free it twice.
std::mutex g_globalCalls;

struct DeviceCloser {
    void operator()(hid_device* device) const { hid_close(device); }
};
struct EnumerationFreer {
    void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};

class HidapiDevice : public HidDevice {
  public:
    explicit HidapiDevice(hid_device* device) : m_device(device) {}

    // hidapi returns the byte count or -1; any count is success, and a get
    // hands its count on for the protocol to check.
    bool SetFeature(const uint8_t* buffer, size_t length) override {
        return Valid(buffer, length) &&
               hid_send_feature_report(m_device.get(), buffer, length) >= 0;
    }
    bool GetFeature(uint8_t* buffer, size_t length, size_t& received) override {
        return Answered(
            Valid(buffer, length) ? hid_get_feature_report(m_device.get(), buffer, length) : -1,
            length, received);
    }
    // hidraw sends a written report as an output report (interrupt OUT
    // endpoint, or SET_REPORT on the control pipe when there is none).
    bool SetOutputReport(const uint8_t* buffer, size_t length) override {
        return Valid(buffer, length) && hid_write(m_device.get(), buffer, length) >= 0;
    }
    bool GetInputReport(uint8_t* buffer, size_t length, size_t& received) override {
        return Answered(
            Valid(buffer, length) ? hid_get_input_report(m_device.get(), buffer, length) : -1,
            length, received);
    }

  private:
    // hidraw counts the bytes the device answered, from byte 0 of the buffer.
    static bool Answered(int count, size_t length, size_t& received) {
        received = count < 0 ? 0 : std::min(static_cast<size_t>(count), length);
        return count >= 0;
    }
    static bool Valid(const uint8_t* buffer, size_t length) {
        return buffer != nullptr && length > 0;
    }
    std::unique_ptr<hid_device, DeviceCloser> m_device;
};

// The serial number of a hidraw node as the kernel holds it. hidapi converts
// HID_UNIQ with mbstowcs, which in the C locale (qznctl sets none) turns a
// serial number that is not ASCII into an empty one.
std::string KernelSerial(const std::string& node) {
    const size_t slash = node.rfind('/');
    const std::string name = slash == std::string::npos ? node : node.substr(slash + 1);
    if (name.rfind("hidraw", 0) != 0) return {};
    std::ifstream file("/sys/class/hidraw/" + name + "/device/uevent");
    std::ostringstream text;
    text << file.rdbuf();
    return UniqFromUevent(text.str());
}

}  // namespace

std::string UniqFromUevent(const std::string& uevent) {
    static const std::string KEY = "HID_UNIQ=";
    for (size_t start = 0; start < uevent.size();) {
        size_t end = uevent.find('\n', start);
        if (end == std::string::npos) end = uevent.size();
        if (uevent.compare(start, KEY.size(), KEY) == 0)
            return uevent.substr(start + KEY.size(), end - start - KEY.size());
        start = end + 1;
    }
    return {};
}

HidapiBus::HidapiBus() {
    std::lock_guard lock(g_initMutex);
    m_available = g_users > 0 || hid_init() == 0;
    if (m_available) ++g_users;
}

HidapiBus::~HidapiBus() {
    std::lock_guard lock(g_initMutex);
    if (m_available && --g_users == 0) hid_exit();
}

std::vector<HidDeviceInfo> HidapiBus::Enumerate() {
    std::vector<HidDeviceInfo> out;
    if (!m_available) return out;
    std::unique_lock global(g_globalCalls);
    const std::unique_ptr<hid_device_info, EnumerationFreer> list(hid_enumerate(0, 0));
    global.unlock();
    for (const hid_device_info* info = list.get(); info != nullptr; info = info->next) {
        // hidraw lists a node as soon as the kernel makes it; until udev has
        // set its permissions only root can open it.
        if (info->path != nullptr && UdevHasSetUpNode("hidraw", info->path)) {
            std::string serial = Utf8FromWide(info->serial_number);
            if (serial.empty()) serial = KernelSerial(info->path);
            out.push_back({info->path, info->vendor_id, info->product_id, std::move(serial)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const HidDeviceInfo& a, const HidDeviceInfo& b) {
        return a.path < b.path;
    });
    return out;
}

std::unique_ptr<HidDevice> HidapiBus::Open(const std::string& path) {
    if (!m_available || path.empty()) return nullptr;
    hid_device* device = nullptr;
    {
        std::lock_guard global(g_globalCalls);
        device = hid_open_path(path.c_str());
    }
    if (device == nullptr) return nullptr;
    return std::make_unique<HidapiDevice>(device);
}

}  // namespace qzn
