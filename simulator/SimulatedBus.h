// Behavioural model of the capture device behind the same HID and USB
// interfaces as the real backends. One SimulatedBus holds any number of
// simulated devices; each SimDevice is one physical device that keeps its
// flash, RAM and registers while it leaves and rejoins the bus under other
// identities (application firmware, boot loader, boot programmer).
//
// Thread-safe: every call may come from any thread. Device-change callbacks
// run on the bus's own thread, one at a time, in order.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceMonitor.h"
#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn::sim {

class Core;

enum class Mode {
    Application,     // HID (and a vendor interface when configured so)
    BootLoader,      // 0x04B4:0x00F3, serves the 0xA0 requests
    BootProgrammer,  // 0x04B4:0x4720, serves 0xC2, 0xC3, 0xC4
};

inline constexpr uint16_t SIM_VENDOR_ID = 0x04B4;
inline constexpr uint16_t SIM_APP_PRODUCT_ID = 0x00EA;
inline constexpr uint16_t SIM_BOOT_LOADER_PRODUCT_ID = 0x00F3;
inline constexpr uint16_t SIM_BOOT_PROGRAMMER_PRODUCT_ID = 0x4720;
inline constexpr uint32_t DEFAULT_FLASH_SIZE = 16u << 20;
inline constexpr uint8_t FPGA_I2C_ADDRESS = 0x10;
inline constexpr uint8_t DEFAULT_FPGA_VERSION = 0x1C;

struct DeviceConfig {
    // Identity of the application firmware. The boot loader and the boot
    // programmer are always the controller maker's 0x04B4.
    uint16_t vendorId = SIM_VENDOR_ID;
    uint16_t productId = SIM_APP_PRODUCT_ID;
    // The application firmware also has a vendor interface ("app+usb"): the
    // device is then listed on the vendor route as well as on HID.
    bool vendorInterface = false;
    // Whole 64 KiB sectors, 64 KiB to 16 MiB (page numbers are 16 bits).
    uint32_t flashSize = DEFAULT_FLASH_SIZE;
    // When set, the flash is kept in this file across runs.
    std::string flashFile;
    // A new flash holds a firmware image at 0 and a bitstream in the FPGA
    // region; otherwise it is blank (all 0xFF).
    bool factoryContent = true;
    // The USB serial number (UTF-8) of the application firmware; empty: none.
    // Unset: "SIM" and the device's attach count, six digits ("SIM000001"
    // for the first device of a bus). The boot loader and the boot programmer
    // report none, as the controller's ROM and a RAM program have no
    // per-device string of their own.
    std::optional<std::string> serial;
};

// Kinds of exchange, for counting faults.
enum class Exchange {
    Any,
    AnyHid,
    AnyUsb,
    HidSetFeature,
    HidGetFeature,
    HidSetOutput,
    HidGetInput,
    UsbOut,
    UsbIn,
};

enum class FaultKind {
    Fail,     // the exchange fails; the device does nothing
    Stall,    // a control transfer hangs until its timeout, then fails (HID: as Fail)
    Short,    // an answer ("in", get) carries only shortLength bytes
    Corrupt,  // the first byte of an answer is inverted; the device state is unchanged
    Unplug,   // the device leaves the bus; this exchange and every later one fail
};

struct Fault {
    FaultKind kind = FaultKind::Fail;
    Exchange on = Exchange::Any;
    int code = -1;           // report ID or bRequest to count; -1 counts all
    int nth = 1;             // fires on the nth matching exchange after it is armed
    size_t shortLength = 0;  // Short only
};

// Reads a fault as QZN_SIM_FAULT writes it: KIND:EXCHANGE[:CODE[:NTH]], e.g.
// "corrupt:hid_get_input:3:2" (the second page data report comes back with its
// first byte inverted). KIND: fail stall short corrupt unplug; EXCHANGE: any hid
// usb hid_set_feature hid_get_feature hid_set_output hid_get_input usb_out usb_in.
bool ParseFault(const std::string& text, Fault* fault);

// Handle to one simulated physical device. Cheap to copy; stays valid (and
// harmless) after the bus is gone.
class SimDevice {
  public:
    SimDevice() = default;

    int Id() const { return m_id; }
    bool IsAttached() const;
    // The mode it runs, or last ran while it is off the bus.
    Mode CurrentMode() const;
    // True after a started program without a program header hung it.
    bool IsHalted() const;
    uint16_t VendorId() const;
    uint16_t ProductId() const;
    std::string HidPath() const;  // empty when it has no HID interface now
    // The serial number it reports now: its own in the application firmware,
    // none in the boot loader or the boot programmer.
    std::string Serial() const;
    std::string UsbPath() const;

    // Leaves the bus now (events and trace lines follow).
    void Unplug();
    // Joins the bus again, booting from its flash.
    void Plug();
    // Joins the bus again in the given mode, whatever the flash holds.
    void PlugAs(Mode mode);
    void PowerCycle() {
        Unplug();
        Plug();
    }

    // Flash, byte for byte, without NOR rules (test set-up and inspection).
    uint32_t FlashSize() const;
    std::vector<uint8_t> ReadFlash(uint32_t address, size_t length) const;
    void WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    // The controller's RAM (sparse; unwritten bytes read 0).
    std::vector<uint8_t> ReadRam(uint32_t address, size_t length) const;
    void WriteRam(uint32_t address, const std::vector<uint8_t>& bytes);

    bool InFlashMode() const;
    // Erase status polls that answer "busy" after each erase (0: done at once).
    void SetEraseBusyPolls(int polls);
    // Every erase status poll answers "busy" while set.
    void SetEraseStuck(bool stuck);
    // Page writes the device dropped because an erase was still busy.
    int DroppedWrites() const;

    uint8_t I2cRegister(uint8_t device, uint8_t reg) const;  // 0xFF for an absent device
    void SetI2cRegister(uint8_t device, uint8_t reg, uint8_t value);
    uint8_t Lmh0394Register(uint8_t reg) const;
    void SetLmh0394Register(uint8_t reg, uint8_t value);
    uint8_t CameraRegister(uint16_t reg) const;
    void SetCameraRegister(uint16_t reg, uint8_t value);
    uint8_t Input() const;
    uint8_t Resolution() const;
    // Any code is accepted here (the reports refuse inputs above 3 and
    // resolutions above 6).
    void SetInput(uint8_t code);
    void SetResolution(uint8_t code);
    void SetVideoFormat(uint16_t width, uint16_t height, bool interlaced);
    std::string FirmwareVersion() const;
    void SetFirmwareVersion(const std::string& text);

    // Arms a fault; returns its ID.
    int InjectFault(const Fault& fault);
    bool FaultFired(int faultId) const;
    void ClearFaults();
    // The timeout that the last stalled transfer was given, in milliseconds.
    unsigned LastStallTimeoutMs() const;

  private:
    friend class SimulatedBus;
    SimDevice(std::shared_ptr<Core> core, int id) : m_core(std::move(core)), m_id(id) {}
    std::shared_ptr<Core> m_core;
    int m_id = -1;
};

class SimulatedBus : public HidBus, public UsbBus {
  public:
    // A re-enumeration delay that lasts until Settle is called (tests that
    // look at the device while it is away).
    static constexpr unsigned MANUAL = UINT_MAX;

    struct Options {
        std::optional<uint16_t> ownVendorId;  // DriverA's vendor ID; nothing: none set
        unsigned reenumerationDelayMs = 20;   // or MANUAL
        int eraseBusyPolls = 1;
        // Upper bound on how long a stalled transfer really waits (tests).
        unsigned stallLimitMs = UINT_MAX;
        // Every exchange takes this much longer, as a slow device's would:
        // lets a test act in the middle of a long write.
        unsigned exchangeDelayMs = 0;
    };

    SimulatedBus();
    explicit SimulatedBus(const Options& options);
    ~SimulatedBus() override;
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    // The bus that QZN_SIMULATE describes, with QZN_SIM_FLASH and
    // QZN_SIM_TRACE applied; null when QZN_SIMULATE is unset or empty.
    // Problems (unknown device names, unusable files) go to stderr.
    static std::unique_ptr<SimulatedBus> FromEnvironment(
        std::optional<uint16_t> ownVendorId = std::nullopt);
    // Empty when QZN_SIMULATE is unset or empty, or when it and the values
    // FromEnvironment reads with it are well formed; else what is wrong,
    // naming the variable. For a program to refuse to start on.
    static std::string EnvironmentError();
    // Attaches the devices of a QZN_SIMULATE value ("app", "app+usb", "boot",
    // "none", comma-separated, each but "none" optionally with ":SERIAL", an
    // empty SERIAL for none); the first device keeps its flash in flashFile
    // when that is not empty. False if a name was not understood.
    bool AttachFromList(const std::string& list, const std::string& flashFile,
                        std::string* error = nullptr);

    // A new device, on the bus at once in the given mode.
    SimDevice Attach(Mode mode, const DeviceConfig& config = {});
    std::vector<SimDevice> Devices() const;

    void SetReenumerationDelay(unsigned ms);
    void SetStallLimit(unsigned ms);
    // Brings every pending re-enumeration forward to now and returns once every
    // device-change event has been delivered. Not from inside a callback.
    void Settle();

    // Trace of every exchange and bus change, one line each. SetTraceFile
    // truncates the file; false if it cannot be written. The sink runs under
    // the bus's lock: it must not call the bus.
    bool SetTraceFile(const std::string& path);
    void SetTraceSink(std::function<void(const std::string&)> sink);

    // HidBus
    std::vector<HidDeviceInfo> Enumerate() override;
    std::unique_ptr<HidDevice> Open(const std::string& path) override;
    // UsbBus
    std::vector<UsbDeviceInfo> Enumerate(UsbRoute route) override;
    std::unique_ptr<UsbDevice> Open(UsbRoute route, int index) override;

    // Separate bus objects over the same devices (for owners that want a
    // unique_ptr per interface); they stay safe after this bus is gone.
    std::unique_ptr<HidBus> NewHidBus();
    std::unique_ptr<UsbBus> NewUsbBus();
    // Device-change events: "usb" for every device, "hidraw" for its HID
    // interface. Empty subsystems: all.
    std::unique_ptr<DeviceMonitor> NewMonitor(std::vector<std::string> subsystems = {});

  private:
    std::shared_ptr<Core> m_core;
};

}  // namespace qzn::sim
