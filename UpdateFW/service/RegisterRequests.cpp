// Register reads and writes (I2C, LMH0394, camera) handed to the worker.
#include "service/Configurator.h"
#include "service/RegisterFields.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

int32_t Configurator::OnRegisterRequest(int32_t op, int32_t count) {
    StartRegisterRequest(op, count, nullptr);
    return 0;
}

bool Configurator::StartRegisterRequest(int32_t op, int32_t count, const RegisterRequest* fields) {
    if (op < 0 || op > RegWriteCamera) return Refused(Refusal::BadArguments);
    // The reports carry 1 to 32 bytes; the dialog asks for no other count.
    if (op % 2 == 0 && (count < 1 || count > MAX_REGISTER_BYTES))
        return Refused(Refusal::BadArguments);
    const int selected = m_devices.selected;
    if (m_devices.Selected() == nullptr)
        return Refuse(Refusal::NoDevice, IDS_SELECT_DEVICE, MsgIcon::Information);
    if (m_deviceCount <= 0) return Refused(Refusal::NoDevice);
    // A request started since the dialog asked (a device change's query) keeps
    // its device and record.
    if (RefuseWhileBusy()) return false;
    const uint32_t tag = m_devices.Selected()->Tag();
    // Registers are reached only by HID reports: a driver entry would "succeed"
    // without any exchange and show bytes never read.
    if ((tag & DEVICE_SOURCE_HID) == 0)
        return Refuse(Refusal::WrongEntry, IDS_HID_ENTRY_ONLY, MsgIcon::Error);
    if (!OpenOrRefuse(selected, tag, NoBootLoaderTold::Box)) return false;
    static const RequestKind KINDS[] = {RequestKind::ReadI2c,     RequestKind::WriteI2c,
                                        RequestKind::ReadLmh0394, RequestKind::WriteLmh0394,
                                        RequestKind::ReadCamera,  RequestKind::WriteCamera};
    static const char* const LOG_LINES[] = {
        "Reading I2C data...\n",     "Writing I2C data...\n",    "Reading LMH0394 data...\n",
        "Writing LMH0394 data...\n", "Reading camera data...\n", "Writing camera data...\n"};
    PrepareProgressMarquee();
    const bool read = op % 2 == 0;
    // Without fields (a request from the dialog's message), the addresses are 0
    // and a write sends no bytes.
    std::vector<uint8_t> data;
    if (read) {
        data.assign(static_cast<size_t>(count), 0);
    } else if (fields != nullptr) {
        data = fields->data;
    }
    AppendLog(LOG_LINES[op]);
    StartRequest(std::make_shared<RegisterAccessRequest>(
        KINDS[op], fields != nullptr ? fields->deviceAddress : uint8_t{0},
        fields != nullptr ? fields->registerAddress : uint16_t{0}, std::move(data)));
    return true;
}

}  // namespace qzn
