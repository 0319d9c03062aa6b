// The exchanges on the caller's thread (the HID panel, the version queries,
// the reset): they are short, so they run there; outcome in the log and in
// the result.
#include <functional>

#include "service/Configurator.h"
#include "service/HidExchange.h"
#include "service/ProtocolTexts.h"
#include "service/Requests.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

// The opening shared by the exchanges; false when they stop. refusal,
// when given, says why the typed fields cannot be sent: it is asked once the
// entry is known to be a HID one, before the device is opened.
bool Configurator::OpenPanelDevice(const std::function<std::string()>& refusal) {
    m_refusal = StartResult{};
    // A running request keeps its device: nothing is closed or opened.
    if (RefuseWhileBusy()) return false;
    const DeviceEntry* selected = m_devices.Selected();
    uint32_t tag = 0;
    if (selected == nullptr) {
        Refuse(Refusal::NoDevice, IDS_SELECT_DEVICE, MsgIcon::Information);
    } else {
        tag = selected->Tag();
    }
    CloseDevice();
    if (selected == nullptr) return false;
    if ((tag & DEVICE_SOURCE_HID) == 0) return Refused(Refusal::WrongEntry);
    // Fields that are no numbers, or too large for a report, get a message
    // instead of being sent as 0 or cut.
    if (refusal) {
        if (const std::string text = refusal(); !text.empty())
            return Refuse(Refusal::BadArguments, text, MsgIcon::Warning);
    }
    if (OpenHidDevice(m_devices.selected) == nullptr) return TellOpenFailed();
    return true;
}

OperationOutcome Configurator::RunExchange(HidExchange& exchange) {
    if (!OpenPanelDevice([&] { return exchange.ArgumentsRefusal(); })) {
        OperationOutcome outcome;
        outcome.kind = exchange.Kind();
        outcome.code = ResultCode::Failed;
        outcome.start = m_refusal;
        return outcome;
    }
    return exchange.Run(*this);
}

RequestResult Configurator::RunOnDevice(DeviceRequest& request) {
    OperationContext context;
    context.note = [this](ProtocolNote note) { AppendLog(NoteText(note)); };
    return request.Run(m_session, context);
}

void Configurator::DeviceRestarts() {
    CloseDevice();
    FollowSelectedDevice();
    ArmRestartWatch();
}

}  // namespace qzn
