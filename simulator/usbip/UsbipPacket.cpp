/*
 * Turns raw bytes into USB/IP requests and builds the replies, with nothing kept between calls.
 * Both parsers look at the start of the caller's buffer: they answer Incomplete with the total
 * size they need, Malformed with a reason, or Complete with the number of bytes to drop, and they
 * fill the result on Complete alone. A caller therefore repeats the call on a growing buffer until
 * the answer changes. The encoders append big-endian fields one after another, so the order of the
 * Put calls is the layout on the wire.
 */
#include "UsbipPacket.h"

#include <algorithm>

namespace qzn::usbip {

namespace {

constexpr size_t OP_HEADER_SIZE = 8;

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
    // The casts come before the shifts because a byte promotes to int, and 0x80 << 24 does not fit
    // in one.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    // shift has to be signed: the loop ends when it goes from 0 to -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutText(std::vector<uint8_t>& out, const std::string& text, size_t width) {
    // width must be at least 1, or width - 1 wraps. "1-1" in a 32-byte field becomes 3 characters
    // and 29 zero bytes.
    const size_t n = std::min(text.size(), width - 1);  // always NUL-terminated
    out.insert(out.end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
    out.insert(out.end(), width - n, 0);
}
// Appends a fixed 312 bytes: 288 of text, 12 of 32-bit fields, 6 of 16-bit fields and 6 single
// bytes. The interface count comes last; EncodeDevlistReply adds the interfaces themselves, while
// an import reply ends here.
void PutDevice(std::vector<uint8_t>& out, const DeviceDescription& d) {
    PutText(out, d.path, PATH_SIZE);
    PutText(out, d.busId, BUSID_SIZE);
    Put32(out, d.busnum);
    Put32(out, d.devnum);
    Put32(out, d.speed);
    Put16(out, d.idVendor);
    Put16(out, d.idProduct);
    Put16(out, d.bcdDevice);
    out.push_back(d.bDeviceClass);
    out.push_back(d.bDeviceSubClass);
    out.push_back(d.bDeviceProtocol);
    out.push_back(d.bConfigurationValue);
    out.push_back(d.bNumConfigurations);
    out.push_back(static_cast<uint8_t>(d.interfaces.size()));
}

Parse Fail(std::string* error, const char* why) {
    if (error != nullptr) *error = why;
    return Parse::Malformed;
}

// count is a total measured from the start of data, not the number of bytes still missing.
Parse Need(size_t* needed, size_t count) {
    if (needed != nullptr) *needed = count;
    return Parse::Incomplete;
}

}  // namespace

Parse ParseOpRequest(const uint8_t* data, size_t size, OpRequest* out, size_t* consumed,
                     size_t* needed, std::string* error) {
    if (size < OP_HEADER_SIZE) return Need(needed, OP_HEADER_SIZE);
    const uint16_t version = Get16(data);
    const uint16_t code = Get16(data + 2);
    const uint32_t status = Get32(data + 4);
    // The header alone settles these two checks, so a wrong version is refused without waiting for
    // a bus ID.
    if (version != PROTOCOL_VERSION) return Fail(error, "unsupported protocol version");
    if (status != 0) return Fail(error, "request with a non-zero status");
    OpRequest request;
    request.code = code;
    size_t length = OP_HEADER_SIZE;
    if (code == OP_REQ_IMPORT) {
        length += BUSID_SIZE;
        if (size < length) return Need(needed, length);
        const auto* busId = reinterpret_cast<const char*>(data + OP_HEADER_SIZE);
        // The search is bounded by the field, so a missing NUL gives n = 32 instead of reading
        // past it.
        const size_t n = std::find(busId, busId + BUSID_SIZE, '\0') - busId;
        if (n == BUSID_SIZE) return Fail(error, "bus ID without its terminating NUL");
        request.busId.assign(busId, n);
    } else if (code != OP_REQ_DEVLIST) {
        return Fail(error, "unknown operation");
    }
    *out = std::move(request);
    *consumed = length;
    return Parse::Complete;
}

Parse ParseUrbCommand(const uint8_t* data, size_t size, UrbCommand* out, size_t* consumed,
                      size_t* needed, std::string* error) {
    if (size < URB_HEADER_SIZE) return Need(needed, URB_HEADER_SIZE);
    UrbCommand c;
    c.command = Get32(data);
    c.seqnum = Get32(data + 4);
    c.devid = Get32(data + 8);
    c.direction = Get32(data + 12);
    c.endpoint = Get32(data + 16);
    if (c.direction != DIR_OUT && c.direction != DIR_IN) return Fail(error, "bad direction");
    if (c.endpoint > 15) return Fail(error, "bad endpoint number");
    if (c.command == CMD_UNLINK) {
        // An unlink keeps its target at offset 20, where a submit has its flags, so it must return
        // before the submit fields are read.
        c.unlinkSeqnum = Get32(data + 20);
        *out = std::move(c);
        *consumed = URB_HEADER_SIZE;
        return Parse::Complete;
    }
    if (c.command != CMD_SUBMIT) return Fail(error, "unknown command");
    c.transferFlags = Get32(data + 20);
    c.transferLength = Get32(data + 24);
    const uint32_t packets = Get32(data + 32);
    c.interval = static_cast<int32_t>(Get32(data + 36));
    std::copy_n(data + 40, 8, c.setup.begin());
    // Isochronous transfers (packet descriptors after the data) are not served.
    if (packets != 0 && packets != 0xFFFFFFFF) return Fail(error, "isochronous transfer");
    // Checked before the length is added up: a caller is never asked to hold more than 48 + 65535
    // = 65583 bytes.
    if (c.transferLength > MAX_TRANSFER) return Fail(error, "transfer too long");
    if (c.endpoint == 0) {
        const bool setupIn = (c.setup[0] & 0x80) != 0;
        // The setup bytes keep USB's little-endian order, unlike the header around them: 12 00
        // (hex) is a wLength of 18.
        const uint32_t wLength = static_cast<uint32_t>(c.setup[6] | c.setup[7] << 8);
        if (setupIn != (c.direction == DIR_IN)) return Fail(error, "setup direction differs");
        if (wLength != c.transferLength) return Fail(error, "wLength differs from the length");
    }
    size_t length = URB_HEADER_SIZE;
    // Data follows the header of an out submit only. For an in submit transferLength is the room
    // for the reply, and *consumed stays 48.
    if (c.direction == DIR_OUT) {
        length += c.transferLength;
        if (size < length) return Need(needed, length);
        c.data.assign(data + URB_HEADER_SIZE, data + length);
    }
    *out = std::move(c);
    *consumed = length;
    return Parse::Complete;
}

std::vector<uint8_t> EncodeDevlistReply(const std::vector<DeviceDescription>& devices) {
    std::vector<uint8_t> out;
    Put16(out, PROTOCOL_VERSION);
    Put16(out, OP_REP_DEVLIST);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(devices.size()));
    for (const auto& d : devices) {
        PutDevice(out, d);
        for (const auto& i : d.interfaces) {
            out.push_back(i.cls);
            out.push_back(i.subClass);
            out.push_back(i.protocol);
            // Padding that brings each interface entry to 4 bytes.
            out.push_back(0);
        }
    }
    return out;
}

std::vector<uint8_t> EncodeImportReply(uint32_t status, const DeviceDescription& device) {
    std::vector<uint8_t> out;
    Put16(out, PROTOCOL_VERSION);
    Put16(out, OP_REP_IMPORT);
    Put32(out, status);
    if (status == 0) PutDevice(out, device);
    return out;
}

// actualLength is passed apart from inData because a successful out transfer reports the bytes it
// took while its reply carries none.
std::vector<uint8_t> EncodeRetSubmit(uint32_t seqnum, int32_t status,
                                     const std::vector<uint8_t>& inData, uint32_t actualLength) {
    std::vector<uint8_t> out;
    out.reserve(URB_HEADER_SIZE + inData.size());
    Put32(out, RET_SUBMIT);
    Put32(out, seqnum);
    Put32(out, 0);  // devid, direction and endpoint are 0 in replies
    Put32(out, 0);
    Put32(out, 0);
    // The cast keeps the two's complement bits: -32 goes out as 0xFFFFFFE0.
    Put32(out, static_cast<uint32_t>(status));
    Put32(out, actualLength);
    Put32(out, 0);  // start_frame
    Put32(out, 0);  // number_of_packets
    Put32(out, 0);  // error_count
    // The ten words above make 40 bytes; eight zero bytes complete the 48-byte header before the
    // data.
    out.resize(URB_HEADER_SIZE, 0);
    out.insert(out.end(), inData.begin(), inData.end());
    return out;
}

std::vector<uint8_t> EncodeRetUnlink(uint32_t seqnum, int32_t status) {
    std::vector<uint8_t> out;
    Put32(out, RET_UNLINK);
    Put32(out, seqnum);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(status));
    // Six words make 24 bytes; the other half of the header is zero.
    out.resize(URB_HEADER_SIZE, 0);
    return out;
}

}  // namespace qzn::usbip
