// The starts of the input and resolution choices and of the register accesses.
#include "service/WorkerOperations.h"

#include <utility>
#include <vector>

#include "core/DeviceEntry.h"
#include "service/RegisterFields.h"
#include "service/Requests.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

StartRefusal SelectionChoice::ChoiceRefusal() const {
    if (m_code) return {};
    return {Refusal::NoChoice, Input() ? IDS_SELECT_INPUT : IDS_SELECT_RESOLUTION, MsgIcon::Error};
}

StartRefusal SelectionChoice::EntryRefusal(uint32_t tag, bool opened) const {
    // A driver entry has no HID handle: the choice cannot reach the device, so
    // no request is started (it would report a success that did nothing).
    if (opened && (tag & DEVICE_SOURCE_HID) == 0) return {Refusal::WrongEntry, {}, MsgIcon::None};
    return {};
}

std::string SelectionChoice::StartLine() const {
    return Input() ? "Setting input...\n" : "Setting resolution...\n";
}

std::shared_ptr<DeviceRequest> SelectionChoice::Request() const {
    return std::make_shared<SelectRequest>(m_kind, m_code.value_or(0));
}

RegisterAccess::RegisterAccess(RegisterRequest request) : m_request(std::move(request)) {}

StartRefusal RegisterAccess::ArgumentsRefusal() const {
    const int32_t op = m_request.op;
    if (op < 0 || op > RegWriteCamera) return {Refusal::BadArguments, {}, MsgIcon::None};
    // The reports carry 1 to 32 bytes; the dialog asks for no other count.
    if (op % 2 == 0 && (m_request.count < 1 || m_request.count > MAX_REGISTER_BYTES))
        return {Refusal::BadArguments, {}, MsgIcon::None};
    // A write report carries at most 32 bytes, and its count byte would name
    // bytes never sent: refused rather than written in part.
    if (op % 2 == 1 && m_request.data.size() > static_cast<size_t>(MAX_REGISTER_BYTES))
        return {Refusal::BadArguments, {}, MsgIcon::None};
    return {};
}

StartRefusal RegisterAccess::EntryRefusal(uint32_t tag, bool opened) const {
    // Registers are reached only by HID reports: a driver entry would "succeed"
    // without any exchange and show bytes never read.
    if (!opened && (tag & DEVICE_SOURCE_HID) == 0)
        return {Refusal::WrongEntry, IDS_HID_ENTRY_ONLY, MsgIcon::Error};
    return {};
}

std::string RegisterAccess::StartLine() const {
    static const char* const LINES[] = {"Reading I2C data...\n",     "Writing I2C data...\n",
                                        "Reading LMH0394 data...\n", "Writing LMH0394 data...\n",
                                        "Reading camera data...\n",  "Writing camera data...\n"};
    return LINES[m_request.op];
}

std::shared_ptr<DeviceRequest> RegisterAccess::Request() const {
    static const RequestKind KINDS[] = {RequestKind::ReadI2c,     RequestKind::WriteI2c,
                                        RequestKind::ReadLmh0394, RequestKind::WriteLmh0394,
                                        RequestKind::ReadCamera,  RequestKind::WriteCamera};
    const bool read = m_request.op % 2 == 0;
    // A read's buffer is as long as it reads; a write sends the request's bytes.
    std::vector<uint8_t> data =
        read ? std::vector<uint8_t>(static_cast<size_t>(m_request.count), 0) : m_request.data;
    return std::make_shared<RegisterAccessRequest>(KINDS[m_request.op], m_request.deviceAddress,
                                                   m_request.registerAddress, std::move(data));
}

}  // namespace qzn
