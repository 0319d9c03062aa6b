// The device maker's own USB vendor ID (route DriverA), a setting of the
// installation: the file /etc/qzn-kvt742q.conf ("vendor_id=0x1234") or the
// environment variable QZN_VENDOR_ID_OWN, which overrides it. Unset by
// default: then only the controller maker's 0x04B4 is matched. The value is
// the vendor ID that the device's own USB descriptors give (lsusb).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzn {

inline constexpr const char* OWN_VENDOR_ID_FILE = "/etc/qzn-kvt742q.conf";
inline constexpr const char* OWN_VENDOR_ID_ENV = "QZN_VENDOR_ID_OWN";

// Four hexadecimal digits at most, with or without "0x", as lsusb shows them
// ("1d6b", "0x1D6B"); 0 is no vendor ID. Nothing else is accepted.
std::optional<uint16_t> ParseVendorId(std::string_view text);

struct OwnVendorIdSetting {
    std::optional<uint16_t> vendorId;
    std::vector<std::string> problems;  // one line each, for stderr
};

// The setting from the variable's value (null when unset) and the file's text
// (nothing when there is no file). A bad value is left out with a problem
// line; a bad variable falls back to the file.
OwnVendorIdSetting ResolveOwnVendorId(const char* envValue,
                                      const std::optional<std::string>& fileText,
                                      std::string_view fileName = OWN_VENDOR_ID_FILE);

// Reads the variable and the file, writes the problems to stderr.
std::optional<uint16_t> ReadOwnVendorId();

}  // namespace qzn
