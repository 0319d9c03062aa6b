// USB/IP wire format (the Linux kernel's Documentation/usb/usbip_protocol.rst):
// the operation requests a client sends before an import, the URB commands the
// kernel's vhci-hcd sends after it, and the replies. Pure functions over bytes:
// no I/O, no state, so the parser can be fuzzed on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qzn::usbip {

inline constexpr uint16_t PROTOCOL_VERSION = 0x0111;
inline constexpr uint16_t OP_REQ_DEVLIST = 0x8005;
inline constexpr uint16_t OP_REP_DEVLIST = 0x0005;
inline constexpr uint16_t OP_REQ_IMPORT = 0x8003;
inline constexpr uint16_t OP_REP_IMPORT = 0x0003;
inline constexpr uint32_t CMD_SUBMIT = 1;
inline constexpr uint32_t CMD_UNLINK = 2;
inline constexpr uint32_t RET_SUBMIT = 3;
inline constexpr uint32_t RET_UNLINK = 4;
inline constexpr uint32_t DIR_OUT = 0;
inline constexpr uint32_t DIR_IN = 1;
inline constexpr size_t URB_HEADER_SIZE = 48;
inline constexpr size_t BUSID_SIZE = 32;
inline constexpr size_t PATH_SIZE = 256;
// Larger than any control transfer (wLength is 16 bits) or interrupt report.
inline constexpr uint32_t MAX_TRANSFER = 65535;

// Errno values carried in a RET_SUBMIT or RET_UNLINK status (negated).
inline constexpr int32_t STATUS_STALL = -32;      // -EPIPE
inline constexpr int32_t STATUS_UNLINKED = -104;  // -ECONNRESET

enum class Parse {
    Complete,    // *consumed bytes make one packet
    Incomplete,  // more bytes are needed: at least *needed in all
    Malformed,   // not a packet this server accepts; *error says why
};

struct OpRequest {
    uint16_t code = 0;  // OP_REQ_DEVLIST or OP_REQ_IMPORT
    std::string busId;  // import only
};

// An operation request at the start of a connection.
Parse ParseOpRequest(const uint8_t* data, size_t size, OpRequest* out, size_t* consumed,
                     size_t* needed, std::string* error);

struct UrbCommand {
    uint32_t command = 0;  // CMD_SUBMIT or CMD_UNLINK
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t endpoint = 0;
    // CMD_SUBMIT
    uint32_t transferFlags = 0;
    uint32_t transferLength = 0;
    int32_t interval = 0;
    std::array<uint8_t, 8> setup{};
    std::vector<uint8_t> data;  // the out data stage
    // CMD_UNLINK
    uint32_t unlinkSeqnum = 0;
};

// One URB command: its 48-byte header and, for a submit out, its data. Only
// control (endpoint 0) and non-isochronous transfers are accepted.
Parse ParseUrbCommand(const uint8_t* data, size_t size, UrbCommand* out, size_t* consumed,
                      size_t* needed, std::string* error);

// Fields of a device as the device list and the import reply describe it.
struct DeviceDescription {
    std::string path;
    std::string busId;
    uint32_t busnum = 1;
    uint32_t devnum = 2;
    uint32_t speed = 3;  // USB_SPEED_HIGH
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bConfigurationValue = 1;
    uint8_t bNumConfigurations = 1;
    struct Interface {
        uint8_t cls, subClass, protocol;
    };
    std::vector<Interface> interfaces;
};

std::vector<uint8_t> EncodeDevlistReply(const std::vector<DeviceDescription>& devices);
// status 0: the description follows; otherwise the reply is the 8-byte header.
std::vector<uint8_t> EncodeImportReply(uint32_t status, const DeviceDescription& device);
std::vector<uint8_t> EncodeRetSubmit(uint32_t seqnum, int32_t status,
                                     const std::vector<uint8_t>& inData, uint32_t actualLength);
std::vector<uint8_t> EncodeRetUnlink(uint32_t seqnum, int32_t status);

}  // namespace qzn::usbip
