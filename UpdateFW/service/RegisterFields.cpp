/*
 * Turns the typed register fields into a RegisterRequest for StartRegisterRequest, and bytes into
 * display text. BuildRegisterRequest sets the op, then checks the texts in a fixed order and
 * returns the first refusal, so one problem is told at a time. Reads and writes part after the
 * addresses: a read ends with its byte count, a write with its parsed bytes. An empty return means
 * success; after a refusal the request may be partly filled and must not be used.
 */
#include "service/RegisterFields.h"

#include <cstdio>

#include "core/NumberEntry.h"
#include "service/ProtocolTexts.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

std::string BuildRegisterRequest(CommTarget target, bool read, const RegisterFieldTexts& texts,
                                 RegisterRequest& request) {
    request = RegisterRequest{};
    // Reads get the even ops and writes the odd ones, which StartRegisterRequest relies on: a
    // camera write is (3 - 1) * 2 + 1 = 5, RegWriteCamera.
    request.op = (target - 1) * 2 + (read ? 0 : 1);
    std::vector<std::string> tokens;
    if (!read) {
        tokens = SplitTokens(texts.writeData);
        // A write report carries at most 32 bytes: refuse rather than write a part.
        if (tokens.size() > static_cast<size_t>(MAX_REGISTER_BYTES)) return IDS_WRITE_LESS;
    }
    // Every field is checked whole before it is read: a typo is refused, never
    // written as 0 or cut to the field's width.
    const uint32_t registerMax = target == TargetCamera ? 0xFFFF : 0xFF;
    // For the other targets the device address text is neither checked nor used; the request
    // carries 0.
    if (target == TargetI2c) {
        const NumberCheck check = CheckNumber(texts.deviceAddress, 0xFF);
        if (check != NumberCheck::Ok)
            return NumberRefusal("Device address", texts.deviceAddress, check, 0xFF, false);
    }
    if (const NumberCheck check = CheckNumber(texts.registerAddress, registerMax);
        check != NumberCheck::Ok) {
        return NumberRefusal("Register address", texts.registerAddress, check, registerMax, false);
    }
    request.deviceAddress =
        target == TargetI2c ? static_cast<uint8_t>(ParseNumber(texts.deviceAddress)) : 0;
    request.registerAddress = static_cast<uint16_t>(ParseNumber(texts.registerAddress));
    if (read) {
        // The limit here is the whole 32-bit range, so 40 passes and is refused below with the
        // same words as a number too large for 32 bits.
        switch (const NumberCheck check = CheckNumber(texts.byteCount, 0xFFFFFFFFu)) {
            case NumberCheck::Ok:
                break;
            case NumberCheck::TooLarge:
                return IDS_READ_LESS;
            default:
                return NumberRefusal("Byte count", texts.byteCount, check, MAX_REGISTER_BYTES,
                                     false);
        }
        const uint32_t count = ParseNumber(texts.byteCount);
        if (count < 1) return IDS_READ_ONE_OR_MORE;
        if (count > static_cast<uint32_t>(MAX_REGISTER_BYTES)) return IDS_READ_LESS;
        request.count = static_cast<int32_t>(count);
        return {};
    }
    for (const std::string& token : tokens) {
        if (const NumberCheck check = CheckNumber(token, 0xFF); check != NumberCheck::Ok)
            return NumberRefusal("Byte", token, check, 0xFF, false);
        request.data.push_back(static_cast<uint8_t>(ParseNumber(token)));
    }
    if (request.data.empty()) return IDS_NO_WRITE_DATA;
    request.count = static_cast<int32_t>(request.data.size());
    return {};
}

std::string FormatRegisterBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x ", byte);
        text += hex;
    }
    return text;
}

}  // namespace qzn
