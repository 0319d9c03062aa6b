// Video input and resolution: a choice sends its code to the selected HID device.
#include <cstdint>

#include "core/SelectionTables.h"
#include "service/Configurator.h"
#include "service/ServiceTexts.h"

namespace qzn {

using namespace texts;

bool Configurator::StartSelection(RequestKind kind, std::optional<uint32_t> code) {
    const DeviceEntry* device = m_devices.Selected();
    if (device == nullptr)
        return Refuse(Refusal::NoDevice, IDS_SELECT_DEVICE, MsgIcon::Information);
    const uint32_t tag = device->Tag();
    if (m_deviceCount <= 0) return Refused(Refusal::NoDevice);
    const bool input = kind == RequestKind::SetInput;
    if (!code)
        return Refuse(Refusal::NoChoice, input ? IDS_SELECT_INPUT : IDS_SELECT_RESOLUTION,
                      MsgIcon::Error);
    // The lists are disabled during a request, but a choice may still arrive
    // before its completion has been handled.
    if (RefuseWhileBusy()) return false;
    if (!OpenOrRefuse(m_devices.selected, tag, NoBootLoaderTold::Box)) return false;
    // A driver entry has no HID handle: the choice cannot reach the device, so
    // no request is started (it would report a success that did nothing).
    if ((tag & DEVICE_SOURCE_HID) == 0) return Refused(Refusal::WrongEntry);
    PrepareProgressMarquee();
    AppendLog(input ? "Setting input...\n" : "Setting resolution...\n");
    StartRequest(std::make_shared<SelectRequest>(kind, *code));
    return true;
}

}  // namespace qzn
