// Small helpers for driving the simulated device through its interfaces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "transport/HidTransport.h"
#include "transport/UsbTransport.h"

namespace qzn::sim::test {

// A report buffer of the given length that starts with the given bytes.
inline std::vector<uint8_t> Report(std::initializer_list<uint8_t> head, size_t length) {
    std::vector<uint8_t> out(head);
    out.resize(length, 0);
    return out;
}

inline bool SetFeature(HidDevice& d, std::vector<uint8_t> b) {
    return d.SetFeature(b.data(), b.size());
}
inline bool SetOutput(HidDevice& d, std::vector<uint8_t> b) {
    return d.SetOutputReport(b.data(), b.size());
}
// Reads report id with a zeroed buffer of length; empty on failure.
inline std::vector<uint8_t> GetInput(HidDevice& d, uint8_t id, size_t length) {
    auto b = Report({id}, length);
    return d.GetInputReport(b.data(), b.size()) ? b : std::vector<uint8_t>();
}
inline std::vector<uint8_t> GetFeature(HidDevice& d, uint8_t id, size_t length) {
    auto b = Report({id}, length);
    return d.GetFeature(b.data(), b.size()) ? b : std::vector<uint8_t>();
}

inline bool FlashMode(HidDevice& d, bool on) {
    return SetFeature(d, {1, uint8_t(on ? 1 : 0)});
}

inline bool WritePage(HidDevice& d, uint16_t page, const std::vector<uint8_t>& data) {
    auto b = Report(
        {4, uint8_t(page >> 8), uint8_t(page), uint8_t(data.size() >> 8), uint8_t(data.size())},
        261);
    std::copy(data.begin(), data.end(), b.begin() + 5);
    return SetOutput(d, b);
}

inline std::vector<uint8_t> ReadPage(HidDevice& d, uint16_t page, uint16_t count = 256) {
    if (!SetOutput(d, {2, uint8_t(page >> 8), uint8_t(page), uint8_t(count >> 8), uint8_t(count)}))
        return {};
    auto b = GetInput(d, 3, 257);
    if (b.empty()) return b;
    b.resize(count);
    return b;
}

// Sends the erase report and polls until done; the number of busy answers,
// or -1 on a failure or after 100 polls.
inline int EraseSector(HidDevice& d, uint8_t sector) {
    if (!SetOutput(d, {5, sector})) return -1;
    for (int busy = 0; busy < 100; ++busy) {
        const auto status = GetInput(d, 6, 2);
        if (status.empty()) return -1;
        if (status[0] == 0) return busy;
    }
    return -1;
}

constexpr uint8_t VENDOR_OUT = 0x40;
constexpr uint8_t VENDOR_IN = 0xC0;
constexpr unsigned TIMEOUT_MS = 10000;

inline bool Out(UsbDevice& d, uint8_t request, uint16_t value, uint16_t index,
                std::vector<uint8_t> data = {}) {
    int moved = -1;
    const bool ok =
        d.ControlTransfer(VENDOR_OUT, request, value, index, data.empty() ? nullptr : data.data(),
                          static_cast<uint16_t>(data.size()), TIMEOUT_MS, &moved);
    return ok && moved == static_cast<int>(data.size());
}

// The bytes received, or nothing on failure.
inline std::optional<std::vector<uint8_t>> In(UsbDevice& d, uint8_t request, uint16_t value,
                                              uint16_t index, uint16_t length) {
    std::vector<uint8_t> data(length, 0);
    int moved = -1;
    if (!d.ControlTransfer(VENDOR_IN, request, value, index, data.data(), length, TIMEOUT_MS,
                           &moved))
        return std::nullopt;
    data.resize(static_cast<size_t>(moved));
    return data;
}

}  // namespace qzn::sim::test
