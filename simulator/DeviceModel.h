// What one simulated device does with a report or a vendor request. Not
// thread-safe: the bus serialises every call under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "SimImages.h"
#include "SimulatedBus.h"

namespace qzn::sim {

// NOR flash: erase sets a 64 KiB sector to 0xFF, programming can only clear
// bits. Optionally mirrored into a file.
class Flash {
  public:
    static constexpr uint32_t SECTOR_SIZE = 0x10000;
    static constexpr uint32_t PAGE_SIZE = 256;

    explicit Flash(uint32_t size);
    // Uses the file as backing store: loads it when it has the flash's size,
    // creates it from the current contents when it is missing. False (and the
    // flash stays in memory only) when it cannot be used; *error says why.
    // *loaded tells whether existing contents were taken.
    bool AttachFile(const std::string& path, bool* loaded, std::string* error);

    uint32_t Size() const { return m_size; }
    bool InRange(uint64_t address, uint64_t length) const { return address + length <= m_size; }
    // NOR programming: each byte is ANDed in.
    void Program(uint32_t address, const uint8_t* data, size_t length);
    void EraseSector(uint32_t sector);
    // Raw access for set-up and inspection.
    void Write(uint32_t address, const uint8_t* data, size_t length);
    // The bytes from address on; the range must be InRange.
    const uint8_t* Bytes(uint32_t address, size_t length) const;

  private:
    // A sector gets its erased state when it is first touched, not at start:
    // filling 16 MiB costs more than all the rest of a program's start.
    uint8_t* Touch(uint64_t address, uint64_t length) const;
    void Persist(uint32_t address, size_t length);
    uint32_t m_size;
    std::unique_ptr<uint8_t[]> m_bytes;  // untouched pages cost nothing until written
    mutable std::vector<bool> m_filled;  // per sector
    std::fstream m_file;
};

// Sparse byte-addressed RAM; unwritten bytes read 0.
class Ram {
  public:
    void Write(uint32_t address, const uint8_t* data, size_t length);
    void Read(uint32_t address, uint8_t* out, size_t length) const;
    void Clear() { m_pages.clear(); }

  private:
    static constexpr uint32_t PAGE = 4096;
    std::unordered_map<uint32_t, std::array<uint8_t, PAGE>> m_pages;
};

// What an accepted exchange makes the device do next.
enum class Effect {
    None,
    Reset,  // leaves the bus, boots again from flash
    Start,  // leaves the bus, runs the program at the entry address
};

class DeviceModel {
  public:
    static constexpr size_t MAX_VENDOR_DATA = 2048;

    explicit DeviceModel(const DeviceConfig& config);

    const DeviceConfig& Config() const { return m_config; }

    // Current identity.
    Mode mode = Mode::BootLoader;
    bool halted = false;
    uint16_t VendorId() const;
    uint16_t ProductId() const;
    bool HasHid() const { return mode == Mode::Application; }
    bool HasVendorInterface() const {
        return mode != Mode::Application || m_config.vendorInterface;
    }

    // Reports. buffer[0] is the report ID. A get fills *answer with the
    // report's whole answer (the caller copies what fits).
    bool SetFeature(const uint8_t* buffer, size_t length);
    bool GetFeature(uint8_t reportId, std::vector<uint8_t>* answer);
    bool SetOutput(const uint8_t* buffer, size_t length, Effect* effect);
    bool GetInput(uint8_t reportId, std::vector<uint8_t>* answer);

    // Vendor requests on the default control pipe. *moved: bytes moved.
    bool VendorOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                   size_t length, Effect* effect, uint32_t* entry);
    bool VendorIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, size_t length,
                  size_t* moved);

    // Power-on: loads the flash's boot image and runs it. Returns the mode it
    // comes up in (the boot loader when the flash holds no usable program).
    Mode BootFromFlash();
    // Runs the program loaded at entry; false when RAM holds no program there.
    bool RunProgram(uint32_t entry);
    // Runs in the given mode whatever the flash holds (an application takes
    // its version text from the flash image when there is one).
    void ForceMode(Mode newMode);
    // Clears what does not survive leaving the bus.
    void LeaveBus();

    // Keeps input, resolution and the registers in a file, as the device keeps
    // them across runs: loads it when present, rewrites it on every change.
    // False (the state stays in memory) when the file is unreadable or damaged.
    bool AttachStateFile(const std::string& path, std::string* error);

    Flash flash;
    Ram ram;
    std::map<uint8_t, std::array<uint8_t, 256>> i2c;
    std::array<uint8_t, 256> lmh0394{};
    std::vector<uint8_t> camera;
    uint8_t input = 0;
    uint8_t resolution = 0;
    uint16_t videoWidth = 1920;
    uint16_t videoHeight = 1080;
    bool videoInterlaced = false;
    std::string firmwareVersion;
    bool flashMode = false;
    int eraseBusyPolls = 1;
    bool eraseStuck = false;
    int droppedWrites = 0;

  private:
    // The boot image at the start of the flash, read without touching the sectors after it.
    std::optional<BootImage> FlashImage() const;
    bool StartErase(uint32_t sector);
    bool ErasePoll();  // true while busy
    bool ProgramFlash(uint32_t address, const uint8_t* data, size_t length);
    bool VendorFlashOut(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                        size_t length);
    bool VendorFlashIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                       size_t length, size_t* moved);

    void StateChanged();

    DeviceConfig m_config;
    std::string m_statePath;
    int m_eraseBusyLeft = 0;
    // Replies prepared by the last read request of each kind.
    std::vector<uint8_t> m_pageReply;
    std::vector<uint8_t> m_i2cReply;
    std::vector<uint8_t> m_lmhReply;
    std::vector<uint8_t> m_cameraReply;
};

}  // namespace qzn::sim
